#include "TidewellKit/Relay/WebSocketTask.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <atomic>
#include <deque>
#include <optional>

#include "TidewellKit/Support/Async.hpp"
#include "TidewellKit/Support/ByteCountFormatter.hpp"
#include "TidewellKit/Support/TlsClient.hpp"

namespace tw {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Connecting (name look-up, TCP, TLS and the WebSocket handshake) is bounded by the caller's own
// time-outs; these only keep a dead peer from holding a socket for ever.
constexpr auto kOpenTimeout = std::chrono::seconds(30);
constexpr auto kCloseTimeout = std::chrono::seconds(1);

struct Endpoint {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;  // as the Host header wants it
  std::string target;
};

std::optional<Endpoint> parseEndpoint(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  Endpoint ep;
  if (u.scheme() == "wss")
    ep.tls = true;
  else if (u.scheme() != "ws")
    return std::nullopt;
  if (!u.has_authority() || u.host().empty()) return std::nullopt;
  ep.host = u.host_address();
  if (u.host_type() == boost::urls::host_type::ipv6) {
    ep.host = ep.host.substr(ep.host.front() == '[' ? 1 : 0);
    if (!ep.host.empty() && ep.host.back() == ']') ep.host.pop_back();
  }
  ep.port = u.has_port() ? std::string(u.port()) : (ep.tls ? "443" : "80");
  ep.hostHeader = std::string(u.encoded_host_and_port());
  ep.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) ep.target += "?" + std::string(u.encoded_query());
  return ep;
}

std::exception_ptr socketError(const boost::system::error_code& ec) {
  return std::make_exception_ptr(WebSocketError(ec.message()));
}

std::exception_ptr socketError(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& s) {
    return socketError(s.code());
  } catch (...) {
    return std::current_exception();
  }
}

std::exception_ptr cancelledSocket() {
  return std::make_exception_ptr(WebSocketError("The connection was cancelled."));
}

// A completion handler bound to `executor` and marked as a continuation of the step that started
// the operation. An operation that completes at once (a small write into an empty socket buffer,
// the usual case) then has its completion run next on the same thread instead of waking another
// to run it. (asio::bind_executor does not pass the mark on, so this binds the executor itself.)
template <class Handler>
struct Continuation {
  using executor_type = Executor;
  Executor executor;
  Handler handler;
  executor_type get_executor() const noexcept { return executor; }
  template <class... Args>
  void operator()(Args&&... args) {
    handler(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(Continuation*) { return true; }
};
template <class Handler>
Continuation(Executor, Handler) -> Continuation<Handler>;

template <class Stream>
class BeastTask final : public WebSocketTask, public std::enable_shared_from_this<BeastTask<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;
  using Ws = websocket::stream<Stream>;
  using Completion = std::function<void(std::exception_ptr)>;
  // `lastStep`: the strand has nothing left to do in this step after handing the result over.
  using Deliver = std::function<void(std::exception_ptr, WebSocketMessage, bool lastStep)>;

 public:
  BeastTask(Strand strand, Endpoint endpoint, std::size_t maximumMessageSize, std::size_t sendQueueLimit,
            std::shared_ptr<ssl::context> tls)
      : strand_(strand),
        executor_(strand_),
        endpoint_(std::move(endpoint)),
        maximumMessageSize_(maximumMessageSize),
        sendQueueLimit_(sendQueueLimit),
        tls_(std::move(tls)),
        resolver_(strand_),
        openSignal_(strand_),
        closeTimer_(strand_) {
    if constexpr (kTls)
      ws_.emplace(strand_, *tls_);
    else
      ws_.emplace(strand_);
    openSignal_.expires_at(asio::steady_timer::time_point::max());
  }

  void resume() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      if (self->phase_ != Phase::created) return;
      self->phase_ = Phase::opening;
      asio::co_spawn(self->strand_, self->open(), [self](std::exception_ptr e) { self->opened(e); });
    });
  }

  Task<WebSocketMessage> receive() override {
    auto self = this->shared_from_this();
    auto start = [self](Resumer<WebSocketMessage> receiver) { self->startReceive(std::move(receiver)); };
    // A cancellation is passed on: it drops the socket, which ends the read.
    return bridge<WebSocketMessage>(
        std::move(start), WaitRule{.handoff = Handoff::deferred, .cancel = OnCancel::passedOn, .tracked = true});
  }

  // On the task's strand (the owner's), the message is queued and its write started at once.
  // From elsewhere it is deferred rather than posted: the caller hands the message over as its
  // last step, so the thread that queued it goes on to write it instead of waking another one.
  void send(std::string text, Completion completion) override {
    // Counted here, before the hand-off, so that a burst from another thread meets the bound too.
    const std::size_t size = text.size();
    if (queuedBytes_.fetch_add(size, std::memory_order_relaxed) + size > sendQueueLimit_) {
      queuedBytes_.fetch_sub(size, std::memory_order_relaxed);
      const WebSocketSendQueueFull full("The server stopped taking messages: more than " +
                                        ByteCountFormatter::fileSize(static_cast<std::int64_t>(sendQueueLimit_)) +
                                        " wait to be sent.");
      // A peer that does not read takes no closing handshake either: the socket goes at once.
      auto reason = std::make_exception_ptr(full);
      if (strand_.running_in_this_thread())
        fail(reason);
      else
        asio::post(strand_, [self = this->shared_from_this(), reason] { self->fail(reason); });
      throw full;
    }
    if (strand_.running_in_this_thread()) {
      enqueue(Outgoing{false, std::move(text), std::move(completion)});
      return;
    }
    asio::defer(strand_,
                [self = this->shared_from_this(), text = std::move(text), c = std::move(completion)]() mutable {
                  self->enqueue(Outgoing{false, std::move(text), std::move(c)});
                });
  }

  void sendPing(Completion pongReceiveHandler) override {
    asio::post(strand_, [self = this->shared_from_this(), c = std::move(pongReceiveHandler)]() mutable {
      self->enqueue(Outgoing{true, {}, std::move(c)});
    });
  }

  void cancel(std::uint16_t closeCode) override {
    asio::post(strand_, [self = this->shared_from_this(), closeCode] { self->requestClose(closeCode); });
  }

 private:
  enum class Phase { created, opening, open, closing, closed };
  struct Outgoing {
    bool ping = false;
    std::string text;
    Completion completion;
  };

  Task<void> open() {
    auto results = co_await resolver_.async_resolve(endpoint_.host, endpoint_.port, asio::use_awaitable);
    auto& tcpStream = beast::get_lowest_layer(*ws_);
    tcpStream.expires_after(kOpenTimeout);
    co_await tcpStream.async_connect(results, asio::use_awaitable);
    // Small frames go out at once instead of waiting for the peer's acknowledgement.
    tcpStream.socket().set_option(tcp::no_delay(true));
    if constexpr (kTls) {
      auto& tlsStream = ws_->next_layer();
      tls::expectServer(tlsStream, endpoint_.host);
      co_await tlsStream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    }
    // From here the WebSocket layer keeps its own timers.
    tcpStream.expires_never();
    ws_->set_option(websocket::stream_base::timeout{kOpenTimeout, websocket::stream_base::none(), false});
    ws_->read_message_max(maximumMessageSize_);
    ws_->control_callback([weak = this->weak_from_this()](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      auto self = weak.lock();
      if (!self || self->pongHandlers_.empty()) return;
      auto handler = std::move(self->pongHandlers_.front());
      self->pongHandlers_.pop_front();
      if (handler) handler(nullptr);
    });
    co_await ws_->async_handshake(endpoint_.hostHeader, endpoint_.target, asio::use_awaitable);
  }

  void opened(std::exception_ptr error) {
    if (phase_ != Phase::opening) return;  // cancelled meanwhile
    if (error) {
      fail(socketError(error));
      return;
    }
    phase_ = Phase::open;
    openSignal_.cancel();
    pump();
  }

  void startReceive(Resumer<WebSocketMessage> receiver) {
    // A receive given up by its caller (a time-out, a stop) leaves a half-read message behind:
    // the socket is dropped, which also ends the read at once.
    receiver.onCancel([weak = this->weak_from_this()] {
      if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->fail(cancelledSocket()); });
    });
    // The caller hears once (the Resumer keeps the first): from the read, or earlier from a cancel
    // that lets the read finish the closing handshake in the background. A receiver on the task's
    // strand (the owner's) resumes at once when the read was the step's last act; any other is
    // deferred, never inline: the same thread goes on to resume it on its own executor once the
    // strand's step is done, instead of waking another one.
    Deliver deliver = [receiver](std::exception_ptr e, WebSocketMessage m, bool lastStep) {
      const auto handoff = lastStep ? Handoff::continued : Handoff::deferred;
      if (e)
        receiver.fail(handoff, e);
      else
        receiver.resume(handoff, std::move(m));
    };
    asio::co_spawn(strand_, doReceive(deliver),
                   [deliver](std::exception_ptr e, WebSocketMessage m) mutable { deliver(e, std::move(m), true); });
  }

  Task<WebSocketMessage> doReceive(Deliver deliver) {
    auto self = this->shared_from_this();
    while (phase_ == Phase::created || phase_ == Phase::opening) {
      boost::system::error_code ignored;
      co_await openSignal_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (phase_ != Phase::open) std::rethrow_exception(failure_);
    receiveAbort_ = [deliver](std::exception_ptr reason) mutable { deliver(reason, {}, false); };
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await ws_->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    receiveAbort_ = nullptr;
    if (ec) {
      auto reason = failure_ ? failure_ : socketError(ec);
      fail(reason);
      std::rethrow_exception(reason);
    }
    co_return WebSocketMessage{ws_->got_binary() ? WebSocketMessage::Kind::binary : WebSocketMessage::Kind::text,
                               beast::buffers_to_string(buffer.data())};
  }

  void abortReceive(std::exception_ptr reason) {
    if (!receiveAbort_) return;
    auto abort = std::move(receiveAbort_);
    receiveAbort_ = nullptr;
    abort(reason);
  }

  void enqueue(Outgoing item) {
    if (phase_ == Phase::closing || phase_ == Phase::closed) {
      dequeued(item);
      if (item.completion) item.completion(failure_);
      return;
    }
    queue_.push_back(std::move(item));
    pump();
  }

  // Beast allows one write at a time: the queue goes out in order, one message after the other.
  void pump() {
    if (writing_) return;
    if (phase_ == Phase::closing) {
      startClose();
      return;
    }
    if (phase_ != Phase::open || queue_.empty()) return;
    writing_ = true;
    auto item = std::make_shared<Outgoing>(std::move(queue_.front()));
    queue_.pop_front();
    dequeued(*item);
    auto self = this->shared_from_this();
    if (item->ping) {
      pongHandlers_.push_back(std::move(item->completion));
      ws_->async_ping({}, asio::bind_executor(executor_, [self](boost::system::error_code ec) {
                        self->writing_ = false;
                        if (ec) {
                          self->fail(self->failure_ ? self->failure_ : socketError(ec));
                          return;
                        }
                        self->pump();
                      }));
      return;
    }
    ws_->text(true);
    auto written = [self, item](boost::system::error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) {
        auto reason = self->failure_ ? self->failure_ : socketError(ec);
        if (item->completion) item->completion(reason);
        self->fail(reason);
        return;
      }
      if (item->completion) item->completion(nullptr);
      self->pump();
    };
    ws_->async_write(asio::buffer(item->text), Continuation{executor_, std::move(written)});
  }

  void requestClose(std::uint16_t code) {
    if (phase_ == Phase::closing || phase_ == Phase::closed) return;
    if (phase_ != Phase::open) {
      fail(cancelledSocket());
      return;
    }
    phase_ = Phase::closing;
    failure_ = cancelledSocket();
    closeCode_ = code;
    failWaiting(failure_);
    abortReceive(failure_);
    // A peer that never answers the close, a write stuck behind a peer that stopped reading (the
    // close waits for it), or a TLS shutdown that hangs does not keep the socket.
    auto self = this->shared_from_this();
    closeTimer_.expires_after(kCloseTimeout);
    closeTimer_.async_wait(asio::bind_executor(executor_, [self](boost::system::error_code ec) {
      if (!ec) self->fail(self->failure_);
    }));
    pump();
  }

  void startClose() {
    writing_ = true;
    auto self = this->shared_from_this();
    ws_->set_option(websocket::stream_base::timeout{kCloseTimeout, websocket::stream_base::none(), false});
    ws_->async_close(websocket::close_reason(closeCode_),
                     asio::bind_executor(executor_, [self](boost::system::error_code) {
                       self->writing_ = false;
                       self->fail(self->failure_);
                     }));
  }

  // An item leaves the queue: written, refused or dropped.
  void dequeued(const Outgoing& item) { queuedBytes_.fetch_sub(item.text.size(), std::memory_order_relaxed); }

  void failWaiting(std::exception_ptr reason) {
    auto queued = std::move(queue_);
    queue_.clear();
    for (const auto& item : queued) dequeued(item);
    auto pongs = std::move(pongHandlers_);
    pongHandlers_.clear();
    for (auto& item : queued)
      if (item.completion) item.completion(reason);
    for (auto& handler : pongs)
      if (handler) handler(reason);
  }

  // Ends the socket for good; every waiting operation fails with the first reason recorded.
  void fail(std::exception_ptr reason) {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    if (!failure_) failure_ = reason;
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
    resolver_.cancel();
    openSignal_.cancel();
    closeTimer_.cancel();
    failWaiting(failure_);
    abortReceive(failure_);
  }

  Strand strand_;
  Executor executor_;  // the strand, as the executor type Beast's work tracking accepts
  Endpoint endpoint_;
  std::size_t maximumMessageSize_;
  std::size_t sendQueueLimit_;
  // The text of the messages handed to send and not yet written (or dropped); any thread.
  std::atomic<std::size_t> queuedBytes_{0};
  std::shared_ptr<ssl::context> tls_;
  tcp::resolver resolver_;
  std::optional<Ws> ws_;
  asio::steady_timer openSignal_;
  asio::steady_timer closeTimer_;
  Phase phase_ = Phase::created;
  std::exception_ptr failure_;
  std::deque<Outgoing> queue_;
  bool writing_ = false;
  std::uint16_t closeCode_ = websocket::close_code::going_away;
  std::deque<Completion> pongHandlers_;
  std::function<void(std::exception_ptr)> receiveAbort_;
};

// The task of a URL that cannot be connected to: every operation fails with the same text.
class UnusableTask final : public WebSocketTask {
 public:
  explicit UnusableTask(std::string reason) : reason_(std::make_exception_ptr(WebSocketError(std::move(reason)))) {}
  void resume() override {}
  Task<WebSocketMessage> receive() override {
    if (reason_) std::rethrow_exception(reason_);
    co_return WebSocketMessage{};
  }
  void send(std::string, std::function<void(std::exception_ptr)> completion) override {
    if (completion) completion(reason_);
  }
  void sendPing(std::function<void(std::exception_ptr)> handler) override {
    if (handler) handler(reason_);
  }
  void cancel(std::uint16_t) override {}

 private:
  std::exception_ptr reason_;
};

class BeastSession final : public WebSocketSession {
 public:
  explicit BeastSession(const WebSocketSessionOptions& options)
      : tls_(tls::makeClientContext(options.extraCertificateAuthorities)), sendQueueLimit_(options.sendQueueLimit) {}

  std::shared_ptr<WebSocketTask> webSocketTask(const std::string& url, std::size_t maximumMessageSize,
                                               Strand strand) override {
    auto endpoint = parseEndpoint(url);
    if (!endpoint) return std::make_shared<UnusableTask>("Unsupported URL: " + url);
    if (endpoint->tls)
      return std::make_shared<BeastTask<beast::ssl_stream<beast::tcp_stream>>>(
          strand, std::move(*endpoint), maximumMessageSize, sendQueueLimit_, tls_);
    return std::make_shared<BeastTask<beast::tcp_stream>>(strand, std::move(*endpoint), maximumMessageSize,
                                                          sendQueueLimit_, nullptr);
  }

 private:
  std::shared_ptr<ssl::context> tls_;
  std::size_t sendQueueLimit_;
};

}  // namespace

std::shared_ptr<WebSocketSession> makeWebSocketSession(WebSocketSessionOptions options) {
  return std::make_shared<BeastSession>(options);
}

}  // namespace tw

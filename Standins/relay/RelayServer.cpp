/*
 * Runs a WebSocket relay, with or without TLS, that logs clients in by a signed challenge and
 * passes JSON frames between those that are online. The accept loop makes one ClientConnection for
 * each socket; its coroutine does the handshakes and the login, then hands the texts it receives
 * to Impl, which answers watch, send and push frames through the clients' sendFrame. Impl owns the
 * connections and the table of who is online, and a connection drops out of both when its
 * coroutine ends. Nothing here is locked, so the io_context has to be run by a single thread.
 */
#include "Standins/relay/RelayServer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "TidewellKit/Relay/RelayIdentity.hpp"
#include "TidewellKit/Support/Base64.hpp"
#include "TidewellKit/Support/Crypto.hpp"
#include "TidewellKit/Support/Json.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace relay {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

constexpr std::size_t kMaximumFrame = 1'048'576;
constexpr std::size_t kMaximumWatched = 50;

void note(const std::string& line) {
  std::fprintf(stderr, "relay: %s\n", line.c_str());
  std::fflush(stderr);
}

// Compact JSON with "/" escaped, like the clients' own frames.
std::string frameText(const Json& frame) { return tw::json::platformDefaultEncoder().write(frame); }

// Null when the key is missing or its value is no string. The pointer leads into `j`, so it is
// good only as long as that frame is.
const std::string* stringAt(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The client signed the login prefix followed by our nonce with the key it sent.
bool verifyLogin(const tw::Bytes& publicKey, const std::string& nonce, const tw::Bytes& signature) {
  // The nonce is signed as the base64 text that went out in the challenge, not as the 32 bytes
  // behind it.
  std::string text = std::string(tw::RelayIdentity::loginPrefix) + nonce;
  try {
    return tw::crypto::Ed25519PublicKey(publicKey).isValidSignature(signature, tw::toBytes(text));
  } catch (const std::exception&) {
    return false;  // not a key the library accepts
  }
}

// The whole text has to be the number: "80x" leaves a rest and is refused, as is a value too large
// for int. A minus sign is accepted, so a range is the caller's to check.
int parseInt(const std::string& text, const char* option) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    throw std::invalid_argument(std::string("not a number for ") + option + ": " + text);
  return value;
}

}  // namespace

// Gives nothing for text that is no JSON and also for valid JSON such as [1] or "x", so callers
// can look up keys without asking for the type first.
std::optional<Json> readClientFrame(std::string_view text) {
  Json frame = tw::json::parseOrDiscarded(text);
  if (frame.is_discarded() || !frame.is_object()) return std::nullopt;
  return frame;
}

RelayServerOptions parseCommandLine(int argc, char** argv) {
  RelayServerOptions o;
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) throw std::invalid_argument(std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--host")
      o.host = value(i);
    else if (a == "--port") {
      int p = parseInt(value(i), "--port");
      // Checked before the cast, which would turn 65536 into 0. Port 0 itself is allowed: the
      // system then picks a free port, and port() tells which.
      if (p < 0 || p > 65535) throw std::invalid_argument("port out of range");
      o.port = static_cast<std::uint16_t>(p);
    } else if (a == "--cert")
      o.certificateFile = value(i);
    else if (a == "--key")
      o.privateKeyFile = value(i);
    else if (a == "--push-log")
      o.pushLog = value(i);
    else if (a == "--push-status")
      o.pushStatus = parseInt(value(i), "--push-status");
    else if (a == "--push-reason")
      o.pushReason = value(i);
    else if (a == "--drop-nonce")
      o.dropNonce = true;
    else if (a == "--refuse-logins")
      o.refuseLogins = true;
    else if (a == "--ignore-pings")
      o.ignorePings = true;
    else if (a == "--silent")
      o.silent = true;
    else if (a == "--ignore-pushes")
      o.ignorePushes = true;
    else if (a == "--replay-after-ms")
      o.replayAfter = std::chrono::milliseconds(parseInt(value(i), "--replay-after-ms"));
    else if (a == "--max-queued-bytes")
      o.maximumQueuedBytes = static_cast<std::size_t>(parseInt(value(i), a.c_str()));
    else if (a == "--login-deadline-ms")
      o.loginDeadline = std::chrono::milliseconds(parseInt(value(i), a.c_str()));
    else
      throw std::invalid_argument("unknown option " + a);
  }
  // Impl looks only at certificateFile before it uses both, so one without the other must not get
  // past here.
  if (o.certificateFile.has_value() != o.privateKeyFile.has_value())
    throw std::invalid_argument("--cert and --key go together");
  return o;
}

// ---- the relay's state, shared by every client connection (one thread) ----

class Client : public std::enable_shared_from_this<Client> {
 public:
  virtual ~Client() = default;
  virtual void sendFrame(const Json& frame) = 0;
  virtual void close() = 0;
  std::string id;  // empty until logged in
  std::vector<std::string> watched;
};

// The state all connections share. The accept loop and each connection hold it by shared_ptr, so
// it can outlive the RelayServer until those coroutines have ended; the io_context, held by
// reference, has to last as long.
class RelayServer::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::io_context& io, RelayServerOptions options) : io_(io), options_(std::move(options)), acceptor_(io) {
    if (options_.certificateFile) {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls_->use_certificate_chain_file(options_.certificateFile->string());
      tls_->use_private_key_file(options_.privateKeyFile->string(), ssl::context::pem);
    }
  }

  void start() {
    tcp::endpoint endpoint(asio::ip::make_address(options_.host), options_.port);
    acceptor_.open(endpoint.protocol());
    // Has to be set before the bind: it lets a restarted relay take its port again while old
    // connections linger in TIME_WAIT.
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    boost::system::error_code ec;
    acceptor_.bind(endpoint, ec);
    // What the user can act on, in one line: not the library's source location.
    if (ec == asio::error::address_in_use)
      throw std::runtime_error("Port " + std::to_string(options_.port) + " is in use");
    if (ec)
      throw std::runtime_error("Cannot listen on " + options_.host + ":" + std::to_string(options_.port) + ": " +
                               ec.message());
    acceptor_.listen();
    asio::co_spawn(io_, acceptLoop(shared_from_this()), asio::detached);
  }

  // Closing the acceptor makes the waiting accept fail, and acceptLoop ends when it finds the
  // acceptor closed. The clients' closing handshakes are only begun here and need the io_context
  // to go on running. A second call passes over connections that are already closing.
  void stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    auto all = clients_;
    for (auto& c : all) c->close();
  }

  // Asks the socket, not the options, so a requested port 0 gives the real one. It throws unless
  // the acceptor is open, that is between start() and stop().
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const {
    return std::string(tls_ ? "wss" : "ws") + "://" + options_.host + ":" + std::to_string(port());
  }

  const RelayServerOptions& options() const { return options_; }

  // ---- protocol ----

  void loggedIn(const std::shared_ptr<Client>& client) {
    // Needs client->id set. When a login replaces an older connection, watchers hear online once
    // more and no offline for the old one.
    auto previous = online_.find(client->id);
    if (previous != online_.end() && previous->second.lock() != client) {
      // One connection per peer: the newer login wins.
      if (auto old = previous->second.lock()) old->close();
    }
    online_[client->id] = client;
    announce(client->id, true);
  }

  void ended(const std::shared_ptr<Client>& client) {
    clients_.erase(client);
    if (client->id.empty()) return;
    auto it = online_.find(client->id);
    // A connection replaced by a newer login finds the newer one here and leaves the entry and its
    // presence alone.
    if (it != online_.end() && it->second.lock() == client) {
      online_.erase(it);
      announce(client->id, false);
    }
  }

  // Called only after the login, so client->id is set. A frame that cannot be used is answered
  // with an error, and the connection stays open.
  void handleFrame(const std::shared_ptr<Client>& client, const std::string& text) {
    auto parsed = readClientFrame(text);
    if (!parsed) {
      client->sendFrame({{"type", "error"}, {"message", "malformed frame"}});
      return;
    }
    const Json& frame = *parsed;
    const std::string* type = stringAt(frame, "type");
    if (!type) {
      client->sendFrame({{"type", "error"}, {"message", "frame without type"}});
    } else if (*type == "watch") {
      watch(client, frame);
    } else if (*type == "send") {
      forward(client, frame);
    } else if (*type == "push") {
      push(client, frame);
    } else {
      client->sendFrame({{"type", "error"}, {"message", "unknown frame type " + *type}});
    }
  }

  // Keeps the connections alive: acceptLoop puts them in before their coroutine starts, ended()
  // takes them out.
  std::set<std::shared_ptr<Client>> clients_;

 private:
  static asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self);

  void announce(const std::string& id, bool online) {
    Json frame{{"type", "presence"}, {"id", id}, {"online", online}};
    // sendFrame may abandon a client that has fallen behind, but its erase from clients_ waits
    // until its coroutine resumes and calls ended(), so the iteration stays valid.
    for (const auto& c : clients_)
      if (!c->id.empty() && std::find(c->watched.begin(), c->watched.end(), id) != c->watched.end())
        c->sendFrame(frame);
  }

  void watch(const std::shared_ptr<Client>& client, const Json& frame) {
    auto ids = frame.find("ids");
    if (ids == frame.end() || !ids->is_array()) {
      client->sendFrame({{"type", "error"}, {"message", "watch without ids"}});
      return;
    }
    client->watched.clear();
    // The new list replaces the earlier one. Entries that are no strings are skipped and do not
    // count; strings past the fiftieth are dropped without an error.
    for (const auto& id : *ids)
      if (id.is_string() && client->watched.size() < kMaximumWatched) client->watched.push_back(id.get<std::string>());
    for (const auto& id : client->watched)
      client->sendFrame({{"type", "presence"}, {"id", id}, {"online", online_.count(id) > 0}});
  }

  // `data` is passed on unread, and "from" is the sender's id from its login, not anything the
  // frame claims. A delivered send gets no answer; a malformed or undeliverable one does, with its
  // ref where it had one.
  void forward(const std::shared_ptr<Client>& client, const Json& frame) {
    auto to = stringAt(frame, "to");
    auto ref = stringAt(frame, "ref");
    auto data = stringAt(frame, "data");
    if (!to || !ref || !data) {
      Json error{{"type", "error"}, {"message", "malformed send"}};
      if (ref) error["ref"] = *ref;
      client->sendFrame(error);
      return;
    }
    auto it = online_.find(*to);
    auto addressee = it == online_.end() ? nullptr : it->second.lock();
    if (!addressee) {
      client->sendFrame({{"type", "undeliverable"}, {"ref", *ref}, {"to", *to}});
      return;
    }
    Json message{{"type", "message"}, {"from", client->id}, {"data", *data}};
    addressee->sendFrame(message);
    if (options_.replayAfter) {
      // The handler holds the timer, as nothing else does and its destruction would cancel the
      // wait. The addressee is looked up anew when it fires: by then it may have gone or come back
      // on another connection.
      auto timer = std::make_shared<asio::steady_timer>(io_, *options_.replayAfter);
      timer->async_wait([self = shared_from_this(), timer, to = *to, message](const boost::system::error_code& ec) {
        if (ec) return;
        auto again = self->online_.find(to);
        if (auto peer = again == self->online_.end() ? nullptr : again->second.lock()) peer->sendFrame(message);
      });
    }
  }

  // Records the push and answers with the status and reason from the options; it is not passed on
  // to another client. collapseID and expiration may be left out, but given with a wrong type they
  // make the frame malformed.
  void push(const std::shared_ptr<Client>& client, const Json& frame) {
    auto ref = stringAt(frame, "ref");
    auto token = stringAt(frame, "token");
    auto kind = stringAt(frame, "kind");
    auto priority = frame.find("priority");
    auto payload = frame.find("payload");
    auto collapse = frame.find("collapseID");
    auto expiration = frame.find("expiration");
    bool valid = ref && token && kind && priority != frame.end() && priority->is_number_integer() &&
                 payload != frame.end() && payload->is_object() && (collapse == frame.end() || collapse->is_string()) &&
                 (expiration == frame.end() || expiration->is_number_integer());
    if (!valid) {
      Json error{{"type", "error"}, {"message", "malformed push"}};
      if (ref) error["ref"] = *ref;
      client->sendFrame(error);
      return;
    }
    Json record{{"from", client->id}, {"ref", *ref},           {"token", *token},
                {"kind", *kind},      {"priority", *priority}, {"payload", *payload}};
    if (collapse != frame.end()) record["collapseID"] = *collapse;
    if (expiration != frame.end()) record["expiration"] = *expiration;
    // Written before the ignorePushes check, so a push left unanswered is logged as well. A failed
    // write is only noted and does not change the result sent.
    if (options_.pushLog) {
      std::ofstream out(*options_.pushLog, std::ios::app | std::ios::binary);
      out << record.dump() << '\n';
      out.flush();
      if (!out) note("could not append to the push log " + options_.pushLog->string());
    }
    if (options_.ignorePushes) return;
    Json result{{"type", "pushResult"}, {"ref", *ref}, {"status", options_.pushStatus}};
    if (options_.pushReason) result["reason"] = *options_.pushReason;
    client->sendFrame(result);
  }

  asio::io_context& io_;
  RelayServerOptions options_;
  tcp::acceptor acceptor_;
  std::unique_ptr<ssl::context> tls_;
  std::map<std::string, std::weak_ptr<Client>> online_;

  template <class Stream>
  friend class ClientConnection;
};

// ---- one client connection ----

template <class Stream>
class ClientConnection final : public Client {
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

 public:
  template <class... Args>
  ClientConnection(std::shared_ptr<RelayServer::Impl> server, Args&&... args)
      : server_(std::move(server)), ws_(std::forward<Args>(args)...), parked_(ws_.get_executor()) {
    // Never expires: waiting on it lasts until close() or abandon() cancels it.
    parked_.expires_at(asio::steady_timer::time_point::max());
  }

  // Queues the frame and returns without waiting. The limit counts waiting text only, not the
  // frame being written: with a limit of 1000 and 900 bytes queued, 100 more fit and 101 end the
  // connection.
  void sendFrame(const Json& frame) override {
    if (closed_) return;
    auto text = frameText(frame);
    if (queuedBytes_ + text.size() > server_->options().maximumQueuedBytes) {
      // It does not read: holding everything for it would let one client take the relay's memory.
      note("closing a client that fell " + std::to_string(queuedBytes_) + " bytes behind");
      abandon();
      return;
    }
    queuedBytes_ += text.size();
    queue_.push_back(std::move(text));
    pump();
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    parked_.cancel();
    // Held by the handler, so the connection lives until the closing handshake is over, even after
    // ended() has let go of it.
    auto self = shared_from_this();
    ws_.async_close(websocket::close_code::going_away, [self, this](boost::system::error_code) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

  // Ends the connection at once, without a closing handshake (which would wait behind the
  // writes of a client that does not read).
  void abandon() {
    // May run more than once, and after close(). Closing the socket makes a pending read or write
    // fail, which wakes session() and so brings run() to ended().
    closed_ = true;
    queue_.clear();
    queuedBytes_ = 0;
    parked_.cancel();
    loginTimer_.cancel();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Takes the connection by shared_ptr, which lives in the coroutine's frame for the whole
  // session. session() leaves by an exception when a read fails and by a return after a refused
  // login; either way the lines after the catch blocks take the client out of the tables.
  static asio::awaitable<void> run(std::shared_ptr<ClientConnection> self) {
    try {
      co_await self->session();
    } catch (const boost::system::system_error& e) {
      if (isNormalClose(e.code()))
        note(self->name() + " closed the connection");
      else
        note(std::string("client ended: ") + e.what());
    } catch (const std::exception& e) {
      note(std::string("client ended: ") + e.what());
    }
    self->abandon();
    self->server_->ended(self);
  }

 private:
  // How a client leaves when it is done: a closing handshake, or the socket closed after it (also
  // without TLS's own closing message, as most clients end).
  static bool isNormalClose(const boost::system::error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated;
  }

  std::string name() const { return id.empty() ? "a client that had not logged in" : "client " + id.substr(0, 12); }

  asio::awaitable<void> session() {
    const auto& options = server_->options();
    if constexpr (kTls) {
      // The TLS handshake gets 30 seconds. The stream's own timer is then switched off, because
      // the websocket layer brings timeouts of its own, set just below.
      beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
      co_await ws_.next_layer().async_handshake(ssl::stream_base::server, asio::use_awaitable);
      beast::get_lowest_layer(ws_).expires_never();
    }
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaximumFrame);
    co_await ws_.async_accept(asio::use_awaitable);

    // Reads and drops everything until the read throws. No challenge goes out, and the login timer
    // is not started.
    if (options.silent) {
      for (;;) co_await readText();
    }

    // A socket that never logs in is closed, whatever it sends meanwhile.
    loginTimer_.expires_after(options.loginDeadline);
    // Holds the connection weakly, so the timer does not prolong its life; `this` may be touched
    // only after the lock has succeeded. A set id means that the login was done in time.
    loginTimer_.async_wait([weak = std::weak_ptr<Client>(shared_from_this()), this](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || closed_ || !id.empty()) return;
      note("closing a client that did not log in in time");
      abandon();
    });

    auto nonce = tw::base64::encode(tw::crypto::randomBytes(32));
    Json challenge{{"type", "challenge"}};
    if (!options.dropNonce) challenge["nonce"] = nonce;
    sendFrame(challenge);

    auto text = co_await readText();
    auto auth = readClientFrame(text);
    std::optional<tw::Bytes> publicKey, signature;
    if (auth && stringAt(*auth, "type") && *stringAt(*auth, "type") == "auth") {
      if (auto k = stringAt(*auth, "publicKey")) publicKey = tw::base64::decode(*k);
      if (auto s = stringAt(*auth, "signature")) signature = tw::base64::decode(*s);
    }
    // An Ed25519 public key has 32 bytes. The order matters: both optionals are tested before they
    // are read.
    bool accepted = !options.refuseLogins && publicKey && signature && publicKey->size() == 32 &&
                    verifyLogin(*publicKey, nonce, *signature);
    if (!accepted) {
      sendFrame({{"type", "error"}, {"message", "authentication failed"}});
      co_await drainAndClose();
      co_return;
    }
    loginTimer_.cancel();
    // The id is the SHA-256 of the key in hex, so it follows from the key that signed the nonce
    // and is not a name the client sends. loggedIn() needs it set.
    id = tw::hexString(tw::crypto::sha256(*publicKey));
    server_->loggedIn(std::static_pointer_cast<Client>(shared_from_this()));
    // No co_await lies between loggedIn() and this, so on the one thread no other client's frame
    // can be queued ahead of authOK.
    sendFrame({{"type", "authOK"}});

    if (options.ignorePings) {
      // Without a pending read no ping is ever answered; wait here until the connection ends.
      boost::system::error_code ignored;
      co_await parked_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_return;
    }
    for (;;) {
      auto frame = co_await readText();
      server_->handleFrame(std::static_pointer_cast<Client>(shared_from_this()), frame);
    }
  }

  asio::awaitable<std::string> readText() {
    beast::flat_buffer buffer;
    co_await ws_.async_read(buffer, asio::use_awaitable);
    co_return beast::buffers_to_string(buffer.data());
  }

  // Lets the queued answer go out before the connection is closed.
  asio::awaitable<void> drainAndClose() {
    asio::steady_timer wait(ws_.get_executor());
    // At most 100 waits of 10 ms, about a second, for a client that does not read. close() empties
    // the queue and would otherwise throw the answer away.
    for (int i = 0; i < 100 && (writing_ || !queue_.empty()); ++i) {
      wait.expires_after(std::chrono::milliseconds(10));
      co_await wait.async_wait(asio::use_awaitable);
    }
    close();
  }

  // Beast allows one async_write at a time, so writing_ admits one and its handler starts the
  // next.
  void pump() {
    if (writing_ || queue_.empty() || closed_) return;
    writing_ = true;
    // The buffer has to last until the write completes, so the handler shares in owning it.
    auto text = std::make_shared<std::string>(std::move(queue_.front()));
    queue_.pop_front();
    queuedBytes_ -= text->size();
    ws_.text(true);
    auto self = shared_from_this();
    ws_.async_write(asio::buffer(*text), [self, this, text](boost::system::error_code ec, std::size_t) {
      writing_ = false;
      if (ec) {
        abandon();
        return;
      }
      pump();
    });
  }

  std::shared_ptr<ClientConnection> shared_from_this() {
    return std::static_pointer_cast<ClientConnection>(Client::shared_from_this());
  }

  // Keeps Impl, and with it the TLS context, alive for this connection. Together with clients_
  // this is a cycle, which ended() breaks.
  std::shared_ptr<RelayServer::Impl> server_;
  websocket::stream<Stream> ws_;
  asio::steady_timer parked_;
  asio::steady_timer loginTimer_{ws_.get_executor()};
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;  // the text waiting in queue_
  bool writing_ = false;
  bool closed_ = false;
};

asio::awaitable<void> RelayServer::Impl::acceptLoop(std::shared_ptr<Impl> self) {
  // A failing accept (out of descriptors, most often) fails again at once while the connection
  // waits in the backlog: back off, doubling up to a second, and log once per run of failures.
  constexpr auto kFirstBackoff = std::chrono::milliseconds(10), kLongestBackoff = std::chrono::milliseconds(1000);
  auto backoff = kFirstBackoff;
  std::size_t failures = 0;
  asio::steady_timer pause(self->io_);
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await self->acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!self->acceptor_.is_open()) co_return;
      if (failures++ == 0) note("accept failed: " + ec.message() + "; retrying with a pause");
      pause.expires_after(backoff);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // The pauses run 10, 20, 40 and so on to 640 ms; the next would be 1280 and is held at 1000.
      backoff = std::min(backoff * 2, kLongestBackoff);
      continue;
    }
    if (failures > 0) {
      note("accepting again after " + std::to_string(failures) + " failed accepts");
      failures = 0;
      backoff = kFirstBackoff;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (self->tls_) {
      auto c = std::make_shared<ClientConnection<beast::ssl_stream<beast::tcp_stream>>>(
          self, beast::tcp_stream(std::move(socket)), *self->tls_);
      self->clients_.insert(c);
      asio::co_spawn(self->io_, decltype(c)::element_type::run(c), asio::detached);
    } else {
      auto c = std::make_shared<ClientConnection<beast::tcp_stream>>(self, beast::tcp_stream(std::move(socket)));
      self->clients_.insert(c);
      asio::co_spawn(self->io_, decltype(c)::element_type::run(c), asio::detached);
    }
  }
}

RelayServer::RelayServer(asio::io_context& io, RelayServerOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(options))) {}
RelayServer::~RelayServer() { impl_->stop(); }
void RelayServer::start() { impl_->start(); }
void RelayServer::stop() { impl_->stop(); }
std::uint16_t RelayServer::port() const { return impl_->port(); }
std::string RelayServer::url() const { return impl_->url(); }

}  // namespace relay

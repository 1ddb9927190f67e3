/*
 * Fetches an https address either into memory or into a file. get() and download() both wrap
 * follow(), which makes one exchange() per address until an answer is no redirect to follow. Each
 * supplies two callables: the first runs once a 2xx header has been accepted, the second turns the
 * last answer into a Response. Boost errors from connecting, the handshake or reading become a
 * TransportError in failure(). Each request runs on a strand of its own and shares the TLS context
 * with the others.
 */
#include "LarkspireServer/Update/UpdateHTTPClient.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <system_error>

#include "TidewellKit/Support/Async.hpp"
#include "TidewellKit/Support/ByteCountFormatter.hpp"
#include "TidewellKit/Support/TlsClient.hpp"

namespace lark {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

// The hop count in follow() starts at 0, so hops 0 to 4 may redirect and a redirect answered at
// hop 5 throws: six requests at most.
constexpr int redirectLimit = 5;

// How much of a taken answer's body is read, and the error past it.
struct BodyLimit {
  std::uint64_t bytes;
  // A function pointer, so that the shared code below can report a manifest or a download as too
  // large without knowing which of them it reads.
  UpdateHTTPClient::TransportError (*tooLarge)(std::uint64_t);
};

UpdateHTTPClient::TransportError failure(const boost::system::system_error& e, const std::string& step,
                                         const std::string& host, std::optional<BodyLimit> bodyLimit) {
  if (e.code() == beast::error::timeout) return UpdateHTTPClient::TransportError("The request timed out.");
  if (e.code() == http::error::body_limit && bodyLimit) return bodyLimit->tooLarge(bodyLimit->bytes);
  return UpdateHTTPClient::TransportError(step + " " + host + " failed: " + e.code().message() + ".");
}

UpdateHTTPClient::TransportError largerThan(const std::string& what, std::uint64_t limit) {
  return UpdateHTTPClient::TransportError(what + " is larger than " +
                                          tw::ByteCountFormatter::fileSize(static_cast<std::int64_t>(limit)) + ".");
}

struct Target {
  std::string host, port, path;
  std::string hostHeader;  // with the port when the address names one
};

// Refuses anything but https before a connection is opened. An address with port 8443 and no path
// gives the port "8443", a host header ending in ":8443" and the path "/".
Target targetOf(const urls::url& url) {
  if (url.scheme() != "https" || url.host().empty())
    throw UpdateHTTPClient::TransportError("Only https addresses can be fetched: " + std::string(url.buffer()));
  Target t;
  t.host = url.host();
  t.port = url.has_port() ? std::string(url.port()) : "443";
  t.hostHeader = std::string(url.encoded_host_and_port());
  t.path = std::string(url.encoded_target());
  if (t.path.empty()) t.path = "/";
  return t;
}

// One GET on a fresh connection: reads the header, and the body only for a 2xx answer. The
// callables are taken by reference: g++ 12 mishandles lambda temporaries next to co_await.
template <class Body, class PrepareBody>
tw::Task<int> exchange(ssl::context& tls, const UpdateHTTPClient::Request& request, const Target& target,
                       http::response_parser<Body>& parser, PrepareBody& prepareBody, std::string& location,
                       std::optional<BodyLimit> bodyLimit) {
  auto ex = co_await asio::this_coro::executor;
  beast::ssl_stream<beast::tcp_stream> stream(ex, tls);
  // Time-outs belong to the TCP stream below TLS, so each expires_after goes to this layer and
  // covers the TLS operations that run over it.
  auto& tcpStream = beast::get_lowest_layer(stream);
  try {
    tcp::resolver resolver(ex);
    tcpStream.expires_after(request.timeout);
    auto endpoints = co_await resolver.async_resolve(target.host, target.port, asio::use_awaitable);
    tcpStream.expires_after(request.timeout);
    co_await tcpStream.async_connect(endpoints, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    throw failure(e, "Connecting to", target.host, std::nullopt);
  }
  try {
    tw::tls::expectServer(stream, target.host);
    tcpStream.expires_after(request.timeout);
    co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    throw failure(e, "A secure connection to", target.host, std::nullopt);
  }
  try {
    http::request<http::empty_body> get{http::verb::get, target.path, 11};
    get.set(http::field::host, target.hostHeader);
    get.set(http::field::user_agent, request.userAgent);
    get.set(http::field::cache_control, "no-cache");
    get.set(http::field::connection, "close");
    tcpStream.expires_after(request.timeout);
    co_await http::async_write(stream, get, asio::use_awaitable);

    // Shared by the header and body reads, because reading the header may already have taken in
    // the first bytes of the body.
    beast::flat_buffer buffer;
    tcpStream.expires_after(request.timeout);
    co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
    int status = static_cast<int>(parser.get().result_int());
    if (status >= 300 && status < 400) {
      location = std::string(parser.get()[http::field::location]);
      co_return status;
    }
    if (status < 200 || status > 299) co_return status;
    // Only the body of an answer that is taken counts against the limit; a length that passes it
    // is refused before a byte of it is read.
    if (bodyLimit) {
      // The comparison is strict: with a limit of 1000, a stated length of 1000 passes and 1001 is
      // refused. A body of unstated length is stopped by the parser's own limit, whose error
      // failure() turns into the same exception.
      if (auto length = parser.content_length(); length && *length > bodyLimit->bytes)
        throw bodyLimit->tooLarge(bodyLimit->bytes);
      parser.body_limit(bodyLimit->bytes);
    }
    // Has to precede the first body read, since a file body needs its file open before bytes
    // arrive.
    prepareBody(parser);
    while (!parser.is_done()) {
      // Restarted for each read, so the time-out bounds a stall and not the whole body: with 30
      // seconds, a download of ten minutes succeeds as long as no single read waits longer than
      // that.
      tcpStream.expires_after(request.timeout);
      co_await http::async_read_some(stream, buffer, parser, asio::use_awaitable);
    }
    co_return status;
  } catch (const boost::system::system_error& e) {
    throw failure(e, "Reading the answer of", target.host, bodyLimit);
  }
}

template <class Body, class PrepareBody, class Finish>
tw::Task<UpdateHTTPClient::Response> follow(ssl::context& tls, const UpdateHTTPClient::Request& first,
                                            std::optional<BodyLimit> bodyLimit, PrepareBody& prepareBody,
                                            Finish& finish) {
  UpdateHTTPClient::Request request = first;
  for (int hop = 0;; ++hop) {
    auto target = targetOf(request.url);
    http::response_parser<Body> parser;
    parser.body_limit(boost::none);  // set once the answer is known to be taken
    std::string location;
    int status = co_await exchange(tls, request, target, parser, prepareBody, location, bodyLimit);
    // Other 3xx codes, such as 304, and redirects without a Location are not followed; they reach
    // the caller as a plain status.
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && !location.empty()) {
      if (hop >= redirectLimit) throw UpdateHTTPClient::TransportError("Too many redirects.");
      // The location may be relative: "/b/app.zip" is resolved against the address just asked. The
      // scheme is checked after resolving, so relative and absolute forms pass the same test. The
      // parsed reference is a view into the location string, which must outlive it.
      auto reference = urls::parse_uri_reference(location);
      urls::url next;
      if (!reference || !urls::resolve(request.url, *reference, next) || next.scheme() != "https")
        throw UpdateHTTPClient::TransportError("The server redirected to an address that is not https.");
      request.url = next;
      continue;
    }
    co_return finish(status, parser);
  }
}

}  // namespace

UpdateHTTPClient::UpdateHTTPClient(tw::Executor executor)
    : executor_(std::move(executor)), tls_(tw::tls::makeClientContext()) {}

tw::Task<UpdateHTTPClient::Response> UpdateHTTPClient::get(Request request, std::size_t bodyLimit) const {
  auto strand = asio::make_strand(executor_);
  auto tls = tls_;
  // The lambda captures nothing and takes its state as parameters, which live in the coroutine's
  // frame; the shared pointer among them keeps the TLS context alive until the request ends.
  auto run = [](std::shared_ptr<ssl::context> tls, Request request, std::size_t limit) -> tw::Task<Response> {
    auto prepare = [](http::response_parser<http::string_body>&) {};
    auto finish = [](int status, http::response_parser<http::string_body>& parser) {
      Response response;
      response.status = status;
      if (status >= 200 && status <= 299) response.body = std::move(parser.get().body());
      return response;
    };
    std::optional<BodyLimit> bodyLimit = BodyLimit{limit, &TransportError::manifestTooLarge};
    co_return co_await follow<http::string_body>(*tls, request, bodyLimit, prepare, finish);
  };
  auto task = run(tls, std::move(request), bodyLimit);
  co_return co_await tw::runOn(strand, std::move(task));
}

UpdateHTTPClient::TransportError UpdateHTTPClient::TransportError::tooLarge(std::uint64_t limit) {
  return largerThan("The download", limit);
}

UpdateHTTPClient::TransportError UpdateHTTPClient::TransportError::manifestTooLarge(std::uint64_t limit) {
  return largerThan("The update manifest", limit);
}

tw::Task<UpdateHTTPClient::Response> UpdateHTTPClient::download(Request request, fs::path file,
                                                                std::uint64_t sizeLimit) const {
  auto strand = asio::make_strand(executor_);
  auto tls = tls_;
  auto run = [](std::shared_ptr<ssl::context> tls, Request request, fs::path file,
                std::uint64_t sizeLimit) -> tw::Task<Response> {
    // Called for a 2xx answer only, so a redirect or an error answer never creates or truncates
    // the file.
    auto prepare = [&file](http::response_parser<http::file_body>& parser) {
      boost::system::error_code ec;
      parser.get().body().open(file.c_str(), beast::file_mode::write, ec);
      if (ec) throw TransportError("Could not write " + file.string() + ": " + ec.message() + ".");
    };
    auto finish = [&file](int status, http::response_parser<http::file_body>& parser) {
      Response response;
      response.status = status;
      if (parser.get().body().is_open()) parser.get().body().close();
      // Nothing was opened for such a status; the removal clears a file that stood at the path
      // before the request.
      if (status < 200 || status > 299) {
        std::error_code ignored;
        fs::remove(file, ignored);
      }
      return response;
    };
    // Covers failures after the file was opened, such as a broken connection or a passed limit.
    // follow() and its parser are gone when the handler runs, so the file is closed by then; a
    // failed removal is ignored to let the original error through.
    try {
      std::optional<BodyLimit> limit = BodyLimit{sizeLimit, &TransportError::tooLarge};
      co_return co_await follow<http::file_body>(*tls, request, limit, prepare, finish);
    } catch (...) {
      std::error_code ignored;
      fs::remove(file, ignored);
      throw;
    }
  };
  auto task = run(tls, std::move(request), std::move(file), sizeLimit);
  co_return co_await tw::runOn(strand, std::move(task));
}

}  // namespace lark

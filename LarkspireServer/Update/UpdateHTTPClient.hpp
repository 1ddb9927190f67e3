#pragma once
#include <boost/url/url.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "TidewellKit/Support/Error.hpp"
#include "TidewellKit/Support/Runtime.hpp"

namespace boost::asio::ssl {
class context;
}

namespace lark {

// The updater's HTTPS GET over Beast and OpenSSL. The server's certificate and host name are
// verified by the program's one trust rule (tw::tls::makeClientContext: the system's store and
// SSL_CERT_FILE's authorities; tests use their own). Redirects are followed to https addresses
// only, at most five.
class UpdateHTTPClient {
 public:
  // A failure to reach the server or to read its answer (refused, time-out, certificate,
  // malformed answer); the text says which.
  class TransportError : public tw::Error {
   public:
    using Error::Error;
    // A body larger than a download may be.
    static TransportError tooLarge(std::uint64_t limit);
    // A body larger than the update manifest may be.
    static TransportError manifestTooLarge(std::uint64_t limit);
  };

  struct Request {
    boost::urls::url url;
    std::string userAgent;
    // Each step (connect, handshake, write, every read) must make progress within this.
    std::chrono::nanoseconds timeout;
  };

  struct Response {
    int status = 0;
    std::string body;  // get() only
  };

  // Runs every request on a strand of its own over `executor`.
  explicit UpdateHTTPClient(tw::Executor executor);

  // The status and the whole body of the update manifest; a body larger than `bodyLimit` fails
  // with TransportError::manifestTooLarge.
  tw::Task<Response> get(Request request, std::size_t bodyLimit) const;
  // The status; the body of a 2xx answer is written to `file` (created or truncated). For any
  // other status the file is removed. A body larger than `sizeLimit` fails with
  // TransportError::tooLarge: refused before a byte is written when the answer says its length,
  // else once the file reaches the limit; the file is removed.
  tw::Task<Response> download(Request request, std::filesystem::path file, std::uint64_t sizeLimit) const;

 private:
  tw::Executor executor_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace lark

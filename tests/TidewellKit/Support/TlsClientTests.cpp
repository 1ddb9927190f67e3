// The trust rule of both TLS clients, against a server on loopback with a certificate of a test
// authority.
#include "TidewellKit/Support/TlsClient.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "tests/support/TestCertificates.hpp"
#include "tests/support/TestSupport.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Sets (or, with nothing, unsets) an environment variable for the life of the guard.
class EnvironmentVariable {
 public:
  // Keeps the pointer `name`, not a copy, so the name must outlive the guard; the callers pass
  // string literals.
  EnvironmentVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied before the change, because setenv and unsetenv may invalidate the
    // text that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~EnvironmentVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// One client handshake with a context made by the rule, naming `host`; the failure's text, empty
// when the server was accepted.
std::string handshake(const larktest::TestCertificates& certificates, const std::string& host,
                      const std::vector<std::string>& extraAuthorities = {}) {
  asio::io_context io;
  ssl::context serverContext(ssl::context::tls_server);
  serverContext.use_certificate_chain_file(certificates.chainFile.string());
  serverContext.use_private_key_file(certificates.keyFile.string(), ssl::context::pem);
  // Port 0 lets the system pick a free port. The acceptor listens from here on, so the client can
  // connect even before the server thread reaches accept().
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The handshake blocks on both sides, so the server needs a thread of its own. Its error is
  // dropped: when the client refuses the certificate, the server's side may fail too, and only the
  // client's verdict counts.
  std::thread server([&] {
    ssl::stream<tcp::socket> stream(acceptor.accept(), serverContext);
    boost::system::error_code ignored;
    stream.handshake(ssl::stream_base::server, ignored);
  });

  // Made while the caller's environment guard is in place, so each call gets a context for the
  // variables of its own case.
  auto context = tw::tls::makeClientContext(extraAuthorities);
  ssl::stream<tcp::socket> client(io, *context);
  client.lowest_layer().connect(acceptor.local_endpoint());
  // The expected name has to be set before the handshake, since the certificate is checked during
  // it.
  tw::tls::expectServer(client, host);
  boost::system::error_code ec;
  client.handshake(ssl::stream_base::client, ec);
  // Closing the socket before the join ends a server handshake that still waits for the client,
  // which could otherwise block join() for good.
  client.lowest_layer().close();
  server.join();
  return ec ? ec.message() : std::string();
}

}  // namespace

TEST(TlsClient, TrustsTheSystemStoreSslCertFileAndGivenAuthoritiesForTheHostNamed) {
  larktest::TempDir dir;
  larktest::TestCertificates certificates(dir.path(), "DNS:localhost");
  struct Case {
    const char* name;
    std::optional<std::string> sslCertFile;
    bool givenAuthority;
    std::string host;
    bool accepted;
  };
  const std::string authority = certificates.authorityFile.string();
  const Case cases[] = {
      {"the system's store alone does not know the test's authority", std::nullopt, false, "localhost", false},
      {"SSL_CERT_FILE names it", authority, false, "localhost", true},
      {"the caller gives it", std::nullopt, true, "localhost", true},
      {"a certificate for another host", authority, false, "relay.test", false},
      {"an address the certificate does not name", authority, true, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a value this unsets the variable, so a setting of the machine running the tests
    // can't decide a case. The old state returns at the end of each pass.
    EnvironmentVariable file("SSL_CERT_FILE", c.sslCertFile);
    auto failure =
        handshake(certificates, c.host,
                  c.givenAuthority ? std::vector<std::string>{certificates.authorityPem} : std::vector<std::string>{});
    // A refusal must carry OpenSSL's verification text, so that a broken connection or another
    // handshake error doesn't pass for a rejected certificate.
    if (c.accepted)
      EXPECT_EQ(failure, "");
    else
      EXPECT_NE(failure.find("certificate verify failed"), std::string::npos) << failure;
  }
}

// SSL_CERT_FILE adds to the system's store: an authority of the system's file is still trusted,
// even where no folder of certificates stands in for that file.
TEST(TlsClient, SslCertFileKeepsTheSystemsAuthorities) {
  // This is the path built into OpenSSL, which SSL_CERT_FILE doesn't change.
  const char* systemFile = X509_get_default_cert_file();
  FILE* in = std::fopen(systemFile, "r");
  if (!in) GTEST_SKIP() << "this machine has no " << systemFile;
  // Reads just the first certificate of the file; one authority is enough for the check.
  X509* systemAuthority = PEM_read_X509(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  ASSERT_TRUE(systemAuthority);

  larktest::TempDir dir;
  larktest::TestCertificates certificates(dir.path());
  std::filesystem::create_directories(dir / "no-certificates");
  EnvironmentVariable file("SSL_CERT_FILE", certificates.authorityFile.string());
  // The default folder could hold the same authority and hide the loss of the system's file, so an
  // empty one takes its place.
  EnvironmentVariable folder("SSL_CERT_DIR", (dir / "no-certificates").string());
  auto context = tw::tls::makeClientContext();

  X509_STORE_CTX* check = X509_STORE_CTX_new();
  // The store and the certificate are only borrowed here, so `context` and `systemAuthority` must
  // stay alive until `check` is freed.
  X509_STORE_CTX_init(check, SSL_CTX_get_cert_store(context->native_handle()), systemAuthority, nullptr);
  EXPECT_EQ(X509_verify_cert(check), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(check));
  X509_STORE_CTX_free(check);
  X509_free(systemAuthority);
}

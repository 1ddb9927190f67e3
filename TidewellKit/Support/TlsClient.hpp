#pragma once
// The one trust rule of this program's TLS clients (the relay connection and the updater): the
// server's certificate must chain to an authority of the system's trust store, of the file that
// SSL_CERT_FILE names, or of those the caller adds, and must be for the host name asked for.
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/verify_mode.hpp>
#include <memory>
#include <string>
#include <vector>

namespace tw::tls {

// A client context with peer verification on. SSL_CERT_FILE adds its authorities to the system's
// store (OpenSSL by itself would read that file instead of the system's); `extraAuthorities` are
// PEM certificates trusted as well. Safe to share between connections.
std::shared_ptr<boost::asio::ssl::context> makeClientContext(const std::vector<std::string>& extraAuthorities = {});

// Names `host` to the server (SNI; an IP address is not named) on an SSL handle of such a context.
void nameServer(SSL* handle, const std::string& host);

// Before a stream's client handshake: names the host and accepts only a certificate for it.
template <class Stream>
void expectServer(Stream& stream, const std::string& host) {
  nameServer(stream.native_handle(), host);
  stream.set_verify_mode(boost::asio::ssl::verify_peer);
  stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
}

}  // namespace tw::tls

/*
 * Prepares OpenSSL clients: a context that holds the trusted authorities and demands a valid peer
 * certificate, and the server name sent in each handshake.
 */
#include "TidewellKit/Support/TlsClient.hpp"

#include <openssl/x509.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdlib>

namespace tw::tls {

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> makeClientContext(const std::vector<std::string>& extraAuthorities) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_default_verify_paths();
  if (std::getenv(X509_get_default_cert_file_env())) {
    // A system without the file still trusts what SSL_CERT_FILE names.
    boost::system::error_code ignored;
    context->load_verify_file(X509_get_default_cert_file(), ignored);
  }
  // Throws when an entry cannot be parsed as PEM.
  for (const auto& pem : extraAuthorities) context->add_certificate_authority(boost::asio::buffer(pem));
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

void nameServer(SSL* handle, const std::string& host) {
  boost::system::error_code notAnAddress;
  boost::asio::ip::make_address(host, notAnAddress);
  if (notAnAddress) SSL_set_tlsext_host_name(handle, host.c_str());
}

}  // namespace tw::tls

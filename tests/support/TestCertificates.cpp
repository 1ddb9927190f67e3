/*
 * Builds a small chain with OpenSSL: a self-signed authority on its own P-256 key, then a server
 * certificate signed with that key. Both are made by the same function, which takes a null issuer
 * to mean self-signed. The results go through memory BIOs into PEM text and from there into files,
 * so the authority has to exist before the server certificate is made.
 */
#include "tests/support/TestCertificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tests/support/TestSupport.hpp"

namespace larktest {

namespace {

X509* make(const char* name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool authority,
           const std::string& subjectAltName) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  // The authority issues both certificates, so their serial numbers must differ.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), authority ? 1 : 2);
  // Valid from an hour ago, which tolerates a clock that is slightly behind, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // The certificate takes a copy, so the extension is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (authority) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_subject_alt_name, subjectAltName.c_str());
    add(NID_ext_key_usage, "serverAuth");
  }
  // Sign last: the signature covers all fields and extensions set above.
  X509_sign(cert, issuerKey, EVP_sha256());
  return cert;
}

std::string read(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO and have no terminator, so copy them by length before it is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  auto text = read(bio);
  BIO_free(bio);
  return text;
}

}  // namespace

TestCertificates::TestCertificates(const std::filesystem::path& folder, const std::string& subjectAltName) {
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* serverKey = EVP_EC_gen("P-256");
  X509* ca = make("Larkspire Test Authority", caKey, nullptr, caKey, true, subjectAltName);
  X509* server = make("localhost", serverKey, ca, caKey, false, subjectAltName);
  authorityPem = pem(ca);
  chainFile = folder / "chain.pem";
  keyFile = folder / "key.pem";
  authorityFile = folder / "authority.pem";
  writeText(chainFile, pem(server) + authorityPem);
  writeText(authorityFile, authorityPem);
  BIO* bio = BIO_new(BIO_s_mem());
  // Without a cipher the key is written unencrypted and loads without a passphrase.
  PEM_write_bio_PrivateKey(bio, serverKey, nullptr, nullptr, 0, nullptr, nullptr);
  writeText(keyFile, read(bio));
  BIO_free(bio);
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(serverKey);
  EVP_PKEY_free(caKey);
}

}  // namespace larktest

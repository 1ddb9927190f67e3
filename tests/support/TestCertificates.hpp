#pragma once
#include <filesystem>
#include <string>

namespace larktest {

// A certificate authority and a server certificate signed by it, made by the test. The server
// certificate names `subjectAltName` ("DNS:localhost", "IP:127.0.0.1", or both comma-separated).
// Writes chain.pem (server, then authority), key.pem and authority.pem into the folder.
struct TestCertificates {
  std::string authorityPem;
  std::filesystem::path chainFile, keyFile, authorityFile;

  explicit TestCertificates(const std::filesystem::path& folder, const std::string& subjectAltName = "DNS:localhost");
};

}  // namespace larktest

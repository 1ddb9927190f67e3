#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestCertificates.hpp"

namespace updatetest {

namespace fs = std::filesystem;

// Writes <bundle>/Contents/Info.plist (XML) with these text values.
void writeInfoPlist(const fs::path& bundle, const std::map<std::string, std::string>& info);

// A bundle laid out as Larkspire.app: the Info.plist, a program in Contents/bin and a resource.
void makeBundle(const fs::path& bundle, const std::map<std::string, std::string>& info,
                const std::string& programText = "#!/bin/sh\necho larkspire\n");

// Whether this process may write into a folder without write permission (root may): then a test
// of what such folders keep from happening sees nothing.
bool writesIntoReadOnlyFolders(const fs::path& scratch);

// Builds a zip archive entry by entry, including entries no honest archive holds.
class ZipWriter {
 public:
  explicit ZipWriter(const fs::path& file);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  void directory(const std::string& name, unsigned mode = 0755);
  void file(const std::string& name, const std::string& content, unsigned mode = 0644);
  void symlink(const std::string& name, const std::string& target);
  // Every entry of `folder`, named `prefix` + its path relative to the folder.
  void tree(const fs::path& folder, const std::string& prefix);
  void close();

 private:
  void* archive_;
};

// An HTTPS server on 127.0.0.1 for the updater's tests, with a certificate of a test authority.
// Each path answers as set: a status with a body, a redirect, garbage instead of HTTP, or nothing
// at all (slow). Runs on a thread of its own; every request is recorded.
class TestUpdateServer {
 public:
  struct Route {
    int status = 200;
    std::string body;
    std::string location;  // a Location header
    bool garbage = false;  // answers bytes that are not HTTP
    bool silent = false;   // accepts the request and never answers
    bool chunked = false;  // sends the body in chunks of 64 KiB, without saying its length first
  };
  struct Request {
    std::string target;
    std::string userAgent;
  };

  explicit TestUpdateServer(const fs::path& folder);
  ~TestUpdateServer();
  TestUpdateServer(const TestUpdateServer&) = delete;
  TestUpdateServer& operator=(const TestUpdateServer&) = delete;

  void set(const std::string& target, Route route);
  std::string url(const std::string& target) const;
  std::vector<Request> requests() const;
  std::size_t requestCount(const std::string& target) const;
  // The authority's certificate, for SSL_CERT_FILE.
  const fs::path& authorityFile() const { return certificates_.authorityFile; }

 private:
  void accept();
  void serve(std::shared_ptr<boost::asio::ip::tcp::socket> socket);

  larktest::TestCertificates certificates_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace updatetest

/*
 * Supplies the update tests with bundles on disk, zip archives and an HTTPS server to download
 * from. ZipWriter passes entries to libarchive without checking their names or link targets, which
 * lets tests build archives that must be refused. The server runs its accept loop and its sessions
 * as asynchronous work on one thread, while the tests set routes and read requests from their own.
 * The routes and the recorded requests are shared between those threads and guarded by one mutex.
 */
#include "tests/LarkspireServer/Update/UpdateTestSupport.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "tests/support/TestSupport.hpp"

namespace updatetest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

void writeInfoPlist(const fs::path& bundle, const std::map<std::string, std::string>& info) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  // Keys and values go into the XML unescaped, so they must not contain characters such as & or <.
  for (const auto& [key, value] : info) xml += "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n";
  xml += "</dict>\n</plist>\n";
  larktest::writeText(bundle / "Contents" / "Info.plist", xml);
}

void makeBundle(const fs::path& bundle, const std::map<std::string, std::string>& info,
                const std::string& programText) {
  writeInfoPlist(bundle, info);
  auto program = bundle / "Contents" / "bin" / "larkspire-server";
  larktest::writeText(program, programText);
  fs::permissions(program, fs::perms(0755));
  larktest::writeText(bundle / "Contents" / "Resources" / "readme.txt", "resources\n");
}

bool writesIntoReadOnlyFolders(const fs::path& scratch) {
  const auto probe = scratch / "read-only-probe";
  fs::create_directories(probe);
  fs::permissions(probe, fs::perms(0555));
  // access() asks the system instead of trying a write, so the mode bits are weighed together with
  // the user's privileges. The probe stays empty and can be removed as a plain folder.
  const bool writes = ::access(probe.c_str(), W_OK) == 0;
  fs::permissions(probe, fs::perms::owner_all);
  fs::remove(probe);
  return writes;
}

ZipWriter::ZipWriter(const fs::path& file) : archive_(archive_write_new()) {
  auto* a = static_cast<archive*>(archive_);
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, file.c_str()) != ARCHIVE_OK) {
    // A constructor that throws gets no destructor call, so the handle has to be freed here.
    archive_write_free(a);
    archive_ = nullptr;
    throw std::runtime_error("cannot write " + file.string());
  }
}

ZipWriter::~ZipWriter() { close(); }

// Closing writes the zip's directory of entries, so the file is complete only afterwards. A second
// call does nothing, which lets the destructor follow an explicit close(). No entry may be added
// after it, since the handle is then null.
void ZipWriter::close() {
  if (!archive_) return;
  auto* a = static_cast<archive*>(archive_);
  archive_write_close(a);
  archive_write_free(a);
  archive_ = nullptr;
}

namespace {
void writeEntry(void* handle, const std::string& name, unsigned type, unsigned mode, const std::string& content,
                const std::string& link) {
  auto* a = static_cast<archive*>(handle);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, type);
  archive_entry_set_perm(e, mode);
  // The size has to be set before the header is written, because libarchive takes no more data for
  // an entry than its header announced.
  archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
  if (type == AE_IFLNK) archive_entry_set_symlink(e, link.c_str());
  // A fixed time keeps the entries independent of when the test runs.
  archive_entry_set_mtime(e, 1700000000, 0);
  archive_write_header(a, e);
  if (!content.empty()) archive_write_data(a, content.data(), content.size());
  archive_entry_free(e);
}
}  // namespace

void ZipWriter::directory(const std::string& name, unsigned mode) {
  writeEntry(archive_, name, AE_IFDIR, mode, "", "");
}

void ZipWriter::file(const std::string& name, const std::string& content, unsigned mode) {
  writeEntry(archive_, name, AE_IFREG, mode, content, "");
}

void ZipWriter::symlink(const std::string& name, const std::string& target) {
  writeEntry(archive_, name, AE_IFLNK, 0777, "", target);
}

// Folder links are not followed, as the iterator's default is to list them without entering them.
void ZipWriter::tree(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    paths.push_back(it->path());
  // The iterator promises no order. Sorted, a folder comes before its contents and the archive is
  // the same on each run.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    // The prefix is joined as it stands and needs its own slash: with "Larkspire.app/", the entry
    // Contents/bin becomes Larkspire.app/Contents/bin.
    auto name = prefix + path.lexically_relative(folder).generic_string();
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // lstat describes the link itself; stat would report its target, and the link would be packed
    // as a file or folder.
    if (S_ISLNK(st.st_mode))
      symlink(name, fs::read_symlink(path).string());
    else if (S_ISDIR(st.st_mode))
      directory(name + "/", st.st_mode & 07777);
    else
      file(name, larktest::readText(path), st.st_mode & 07777);
  }
}

TestUpdateServer::TestUpdateServer(const fs::path& folder)
    : certificates_(folder, "IP:127.0.0.1"), tls_(ssl::context::tls_server), acceptor_(io_) {
  tls_.use_certificate_chain_file(certificates_.chainFile.string());
  tls_.use_private_key_file(certificates_.keyFile.string(), ssl::context::pem);
  // Port 0 lets the system choose a free port, so servers can run side by side; url() asks the
  // acceptor which one it got.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // The first accept has to be queued before the thread starts, because run() returns at once when
  // there is no work.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

TestUpdateServer::~TestUpdateServer() {
  // Stopping makes run() return without finishing open sessions, so a silent route does not hold
  // up the destructor. The join must come before the members are destroyed, as the thread uses
  // them.
  io_.stop();
  thread_.join();
}

void TestUpdateServer::set(const std::string& target, Route route) {
  // The lock lets a test change a route while the server runs. A request being answered keeps the
  // copy it took.
  std::lock_guard lock(mutex_);
  routes_[target] = std::move(route);
}

std::string TestUpdateServer::url(const std::string& target) const {
  return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + target;
}

std::vector<TestUpdateServer::Request> TestUpdateServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t TestUpdateServer::requestCount(const std::string& target) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.target == target; }));
}

void TestUpdateServer::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    // serve() only starts the session, so the next accept is queued without waiting for the
    // answer. After an error no accept is queued and the loop ends.
    serve(std::make_shared<tcp::socket>(std::move(socket)));
    accept();
  });
}

void TestUpdateServer::serve(std::shared_ptr<tcp::socket> socket) {
  // The lambda captures nothing because the closure is gone once serve() returns, while the
  // coroutine goes on. Parameters live in the coroutine's own frame, and the shared pointer there
  // keeps the socket alive for the stream that refers to it.
  auto session = [](TestUpdateServer* self, std::shared_ptr<tcp::socket> socket) -> asio::awaitable<void> {
    try {
      beast::ssl_stream<tcp::socket&> stream(*socket, self->tls_);
      co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      co_await http::async_read(stream, buffer, request, asio::use_awaitable);
      Route route;
      {
        // The lock ends with this block, before the next co_await, so it is never held while the
        // session is suspended. The request is recorded before the answer goes out: a client that
        // has its answer will find the request counted. Targets must match exactly, and an unknown
        // one gets 404.
        std::lock_guard lock(self->mutex_);
        self->requests_.push_back({std::string(request.target()), std::string(request[http::field::user_agent])});
        auto it = self->routes_.find(std::string(request.target()));
        if (it == self->routes_.end())
          route.status = 404;
        else
          route = it->second;
      }
      if (route.silent) {
        // The connection stays open without an answer for 30 seconds, so a client with a shorter
        // timeout has to give up by itself.
        asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::seconds(30));
        co_await wait.async_wait(asio::use_awaitable);
        co_return;
      }
      if (route.garbage) {
        // These bytes travel inside the TLS stream, after a handshake that succeeded, so the
        // client fails at reading HTTP and not at connecting.
        std::string junk = "\x16\x03 this is not HTTP at all\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(junk), asio::use_awaitable);
      } else if (route.chunked) {
        http::response<http::empty_body> response{static_cast<http::status>(route.status), 11};
        response.set(http::field::content_type, "application/octet-stream");
        response.keep_alive(false);
        response.chunked(true);
        // The header is sent alone with an empty body type, and the chunks are then written by
        // hand.
        http::response_serializer<http::empty_body> header{response};
        co_await http::async_write_header(stream, header, asio::use_awaitable);
        constexpr std::size_t chunk = 64 * 1024;
        for (std::size_t at = 0; at < route.body.size(); at += chunk) {
          // The last piece is cut to what remains: 150000 bytes go out as 65536, 65536 and 18928.
          // An empty body skips the loop and sends just the closing chunk.
          auto piece = asio::buffer(route.body.data() + at, std::min(chunk, route.body.size() - at));
          co_await asio::async_write(stream, http::make_chunk(piece), asio::use_awaitable);
        }
        co_await asio::async_write(stream, http::make_chunk_last(), asio::use_awaitable);
      } else {
        http::response<http::string_body> response{static_cast<http::status>(route.status), 11};
        response.set(http::field::content_type, "application/octet-stream");
        if (!route.location.empty()) response.set(http::field::location, route.location);
        response.body() = route.body;
        response.keep_alive(false);
        // This derives Content-Length from the body, so the body has to be set before it.
        response.prepare_payload();
        co_await http::async_write(stream, response, asio::use_awaitable);
      }
      boost::system::error_code ignored;
      // The client may already have hung up, and an error at this point says nothing about the
      // answer.
      co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
    } catch (const std::exception&) {
    }
  };
  asio::co_spawn(io_, session(this, socket), asio::detached);
}

}  // namespace updatetest

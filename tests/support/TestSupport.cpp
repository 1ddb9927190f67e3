/*
 * Gives tests their surroundings: temporary folders, a redirected home, whole-file text access, a
 * look at running processes and a capture of log lines. Folder creation underlies the redirected
 * home, and the process search reads command lines with the same function that tests use for
 * files. The log capture registers a sink for its lifetime and answers its questions from the
 * lines that sink has stored.
 */
#include "tests/support/TestSupport.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "TidewellKit/Support/Log.hpp"

namespace larktest {

fs::path makeTempDir(const std::string& prefix) {
  // mkdtemp replaces the six X in place, so the string must be writable and afterwards holds the
  // real path.
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return fs::path(pattern);
}

fs::path useTemporaryHome(const std::string& prefix) {
  auto root = makeTempDir(prefix);
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  setenv("LARKSPIRE_LOG_STDERR", "1", 1);
  // No test may write into a real keyring of the user; Secret Service tests make their own store.
  setenv("LARKSPIRE_KEYCHAIN", "file", 1);
  fs::create_directories(root / "runtime");
  // The XDG rules want the runtime folder open to its owner alone.
  fs::permissions(root / "runtime", fs::perms::owner_all);
  return root;
}

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file that can't be opened reads as empty text.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<int> processesMentioning(const std::vector<std::string>& texts) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    // Only the folders named by digits alone are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that has ended meanwhile gives an empty command line, which matches no non-empty
    // text.
    auto cmdline = readText(entry.path() / "cmdline");
    // Arguments end in NUL; with blanks instead, a text such as "xcodebuild -list" can match
    // across two of them.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (std::all_of(texts.begin(), texts.end(), [&](const auto& t) { return cmdline.find(t) != std::string::npos; }))
      found.push_back(std::stoi(name));
  }
  return found;
}

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    // base_sink holds this same mutex while it calls sink_it_, so readers and logging threads
    // exclude each other.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Keeps the bare message, without time or level.
    lines_.emplace_back(msg.payload.begin(), msg.payload.end());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { tw::log::addSink(sink_); }
LogCapture::~LogCapture() { tw::log::removeSink(sink_); }
std::vector<std::string> LogCapture::lines() const { return sink_->lines(); }

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

// Counts lines, not occurrences: a line holding the text twice adds one.
std::size_t LogCapture::count(const std::string& text) const {
  std::size_t n = 0;
  for (const auto& l : lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace larktest

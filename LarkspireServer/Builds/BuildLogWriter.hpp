#pragma once
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lark {

// Appends lines to one build log, from any thread. Every append is one write under the lock, so
// lines of two appends never interleave. Failures (a file that cannot be created, a failed write)
// are ignored: the log is a chore that never fails a build.
class BuildLogWriter {
 public:
  // Creates (or empties) the file, opens it and writes the header lines at once.
  BuildLogWriter(std::filesystem::path url, const std::vector<std::string>& header);
  ~BuildLogWriter();
  BuildLogWriter(const BuildLogWriter&) = delete;
  BuildLogWriter& operator=(const BuildLogWriter&) = delete;

  const std::filesystem::path& url() const { return url_; }

  // Each line is ended by a line feed; an empty list writes nothing.
  void append(const std::vector<std::string>& lines);
  // Lines that are already joined, each ended by a line feed, written as they stand in one write.
  void appendText(std::string_view text);
  // Later appends do nothing; closing twice is harmless.
  void close();
  // Whether the file is open (false when opening failed or after close).
  bool isOpen() const;

 private:
  const std::filesystem::path url_;
  mutable std::mutex lock_;
  int fd_ = -1;  // guarded by lock_
};

}  // namespace lark

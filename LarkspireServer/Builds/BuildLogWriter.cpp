/*
 * Keeps one build log open as a file descriptor: the constructor sends the header through
 * append(), which joins lines into one text for appendText(), where writes stop once the
 * descriptor is -1.
 */
#include "LarkspireServer/Builds/BuildLogWriter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace lark {

BuildLogWriter::BuildLogWriter(std::filesystem::path url, const std::vector<std::string>& header)
    : url_(std::move(url)) {
  // O_TRUNC replaces an earlier file of that name with an empty one; a failure leaves no handle.
  fd_ = ::open(url_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  append(header);
}

BuildLogWriter::~BuildLogWriter() { close(); }

void BuildLogWriter::append(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::size_t total = 0;
  for (const auto& l : lines) total += l.size() + 1;
  std::string text;
  text.reserve(total);
  for (const auto& l : lines) {
    text += l;
    text += '\n';
  }
  appendText(text);
}

void BuildLogWriter::appendText(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard guard(lock_);
  if (fd_ < 0) return;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // write() may take only part of the text: if 4 of 10 bytes are accepted, p moves on by 4 and
    // left becomes 6. An interrupted call is repeated unchanged.
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed write is ignored
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void BuildLogWriter::close() {
  std::lock_guard guard(lock_);
  if (fd_ >= 0) {
    ::close(fd_);
    // With -1, a second close() cannot close a descriptor number the system has since given to
    // another file.
    fd_ = -1;
  }
}

bool BuildLogWriter::isOpen() const {
  std::lock_guard guard(lock_);
  return fd_ >= 0;
}

}  // namespace lark

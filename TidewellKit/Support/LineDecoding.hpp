#pragma once
// Lines of a child process's output as bytes arrive: cut at line feeds and decoded as UTF-8.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TidewellKit/Support/Types.hpp"

namespace tw {

// UTF-8 with every ill-formed sequence replaced by U+FFFD; then one trailing CR removed.
std::string decodeLine(std::span<const std::uint8_t> bytes);
// The same, appended to `out`.
void appendDecodedLine(std::span<const std::uint8_t> bytes, std::string& out);
// Appends complete lines (each ended by a line feed) to `out`, each decoded as decodeLine does and
// followed by a line feed. A decoded line holds no line feed, so `out` splits back into the same
// lines (forEachLine).
void appendDecodedLines(std::span<const std::uint8_t> lines, std::string& out);

// Takes the complete lines (ended by a line feed) out of `buffer`, leaving the rest there.
// `scanFrom` skips bytes already known to hold no line feed.
std::vector<std::string> splitLines(Bytes& buffer, std::size_t scanFrom = 0);

// The length of the run of ASCII bytes at the start, 32 and then eight bytes at a time.
inline std::size_t asciiPrefix(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, p + i, 32);
    if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// Calls `line` with each complete line of `buffer`, decoded, and keeps the rest there.
template <class F>
void takeLines(tw::Bytes& buffer, std::size_t scanFrom, F&& line) {
  const std::uint8_t* data = buffer.data();
  const std::size_t size = buffer.size();
  std::size_t lineStart = 0;
  std::size_t pos = std::min(scanFrom, size);
  while (pos < size) {
    auto* lf = static_cast<const std::uint8_t*>(std::memchr(data + pos, '\n', size - pos));
    if (!lf) break;
    auto end = static_cast<std::size_t>(lf - data);
    line(decodeLine(std::span<const std::uint8_t>(data + lineStart, end - lineStart)));
    lineStart = pos = end + 1;
  }
  if (lineStart > 0) buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(lineStart));
}

// Calls `line` with each line of `text` (lines each ended by a line feed), without its line feed.
template <class F>
void forEachLine(std::string_view text, F&& line) {
  const char* data = text.data();
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto* lf = static_cast<const char*>(std::memchr(data + pos, '\n', text.size() - pos));
    const std::size_t end = lf ? static_cast<std::size_t>(lf - data) : text.size();
    line(std::string_view(data + pos, end - pos));
    pos = end + 1;
  }
}

}  // namespace tw

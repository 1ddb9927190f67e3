#include "TidewellKit/Support/LineDecoding.hpp"

namespace tw {

std::vector<std::string> splitLines(tw::Bytes& buffer, std::size_t scanFrom) {
  std::vector<std::string> lines;
  takeLines(buffer, scanFrom, [&](std::string line) { lines.push_back(std::move(line)); });
  return lines;
}

std::string decodeLine(std::span<const std::uint8_t> bytes) {
  std::string out;
  appendDecodedLine(bytes, out);
  return out;
}

void appendDecodedLine(std::span<const std::uint8_t> bytes, std::string& out) {
  static constexpr char replacement[] = "\xEF\xBF\xBD";
  // One trailing carriage return goes. Dropping the byte before decoding is the same as dropping
  // the character after it: a carriage return never belongs to a multi-byte sequence.
  const std::size_t n = !bytes.empty() && bytes.back() == '\r' ? bytes.size() - 1 : bytes.size();
  std::size_t i = asciiPrefix(bytes.data(), n);
  out.append(reinterpret_cast<const char*>(bytes.data()), i);
  if (i == n) return;  // the usual line: plain ASCII
  out.reserve(out.size() + (n - i) + 8);
  while (i < n) {
    // Copy a run of ASCII at once.
    std::size_t j = i + asciiPrefix(bytes.data() + i, n - i);
    out.append(reinterpret_cast<const char*>(bytes.data() + i), j - i);
    i = j;
    if (i >= n) break;

    const std::uint8_t lead = bytes[i];
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3, low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      length = 3;
    } else if (lead == 0xED) {
      length = 3, high = 0x9F;
    } else if (lead == 0xF0) {
      length = 4, low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4, high = 0x8F;
    }
    if (length == 0) {  // not a lead byte
      out += replacement;
      ++i;
      continue;
    }
    // The maximal well-formed prefix becomes one replacement character when the sequence breaks.
    std::size_t k = i + 1;
    bool ok = true;
    for (std::size_t idx = 1; idx < length; ++idx, ++k) {
      if (k >= n) {
        ok = false;
        break;
      }
      const std::uint8_t b = bytes[k];
      const std::uint8_t lo = idx == 1 ? low : 0x80, hi = idx == 1 ? high : 0xBF;
      if (b < lo || b > hi) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
      i += length;
    } else {
      out += replacement;
      i = k;
    }
  }
}

void appendDecodedLines(std::span<const std::uint8_t> lines, std::string& out) {
  const auto* data = lines.data();
  const std::size_t n = lines.size();
  // The usual read: ASCII without carriage returns, which decodes to itself.
  if (asciiPrefix(data, n) == n && !std::memchr(data, '\r', n)) {
    out.append(reinterpret_cast<const char*>(data), n);
    return;
  }
  std::size_t pos = 0;
  while (pos < n) {
    auto* lf = static_cast<const std::uint8_t*>(std::memchr(data + pos, '\n', n - pos));
    const std::size_t end = lf ? static_cast<std::size_t>(lf - data) : n;
    appendDecodedLine(std::span<const std::uint8_t>(data + pos, end - pos), out);
    out += '\n';
    pos = end + 1;
  }
}

}  // namespace tw

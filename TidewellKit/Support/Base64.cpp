/*
 * Turns bytes into Base64 text and back. Encoding cuts three bytes at a time into four 6-bit
 * numbers and looks them up in the alphabet; decoding reads a table built from that same alphabet
 * at compile time, so the two directions cannot disagree. Decoding gives either all the bytes or
 * nothing, not a part.
 */
#include "TidewellKit/Support/Base64.hpp"

#include <array>

namespace tw::base64 {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet: -1 marks a character outside it, since 0 is a real digit ('A').
constexpr std::array<signed char, 256> makeTable() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto kTable = makeTable();
}  // namespace

std::string encode(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = in.size() - i;
  // One byte left: its 8 bits fill two digits, the second padded with zero bits. The byte 77 gives
  // 19 and 16, so "TQ==".
  if (rest == 1) {
    std::uint32_t v = in[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<Bytes> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only in the last quantum, only at its end, at most two.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v <<= 6;
        continue;
      }
      // A digit after "=" is refused, so "TQ=A" fails.
      if (pad) return std::nullopt;
      auto d = kTable[static_cast<unsigned char>(c)];
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
    // Bits beyond the data in a padded quantum must be zero, or two texts would mean one value.
    if (pad == 1 && (v & 0xff)) return std::nullopt;
    // For "TQ==" v is 0x4d0000 and passes; "TR==" gives 0x4d1000 and is refused.
    if (pad == 2 && (v & 0xffff)) return std::nullopt;
  }
  return out;
}

}  // namespace tw::base64

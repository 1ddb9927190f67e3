/*
 * Turns a dotted version text into a list of integers and orders two such lists from left to
 * right. parts cuts the text at its dots and passes the non-empty pieces to number, which converts
 * their leading numeric characters. compare sees only those lists, so a suffix has no effect:
 * 2.0b3 becomes 2 and 0, the same as 2.0.
 */
#include "LarkspireServer/Update/VersionNumber.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <string>

#include "TidewellKit/Support/UnicodeText.hpp"

namespace lark::VersionNumber {

namespace {

// A character counts as a number when its first code point has a numeric type (digits of any
// script, superscripts, fractions, numeric ideographs).
bool isNumber(std::string_view character) {
  std::size_t length = 0;
  char32_t c = tw::unicode::decodeAt(character, 0, &length);
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::int64_t number(std::string_view piece) {
  std::string run;
  bool stopped = false;
  tw::unicode::forEachCharacter(piece, [&](std::string_view character) {
    if (stopped) return;
    if (isNumber(character))
      run += character;
    else
      stopped = true;
  });
  // Only ASCII decimal digits read as a number.
  if (run.empty()) return 0;
  // A single numeric character outside 0 to 9 voids the whole run, so 3² gives 0 and not 3.
  for (char c : run)
    if (c < '0' || c > '9') return 0;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(run.data(), run.data() + run.size(), value);
  // Overflow ends here too: 9223372036854775808, one past the largest value, counts as 0.
  if (error != std::errc() || end != run.data() + run.size()) return 0;
  return value;
}

}  // namespace

std::vector<std::int64_t> parts(std::string_view text) {
  std::vector<std::int64_t> out;
  std::size_t start = 0;
  // After a trailing dot start equals the size, which substr still accepts; the empty piece is
  // dropped, so "2." gives just 2.
  while (start <= text.size()) {
    auto dot = text.find('.', start);
    auto piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!piece.empty()) out.push_back(number(piece));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

Order compare(std::string_view a, std::string_view b) {
  auto left = parts(a);
  auto right = parts(b);
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    auto l = i < left.size() ? left[i] : 0;
    auto r = i < right.size() ? right[i] : 0;
    if (l < r) return Order::ascending;
    if (l > r) return Order::descending;
  }
  return Order::same;
}

}  // namespace lark::VersionNumber

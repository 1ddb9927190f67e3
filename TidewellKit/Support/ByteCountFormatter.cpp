/*
 * Formats a byte count by dividing by 1000 until the rounded figure falls below 1000, then
 * trimming the printed number; the sign is set aside first and put back at the end.
 */
#include "TidewellKit/Support/ByteCountFormatter.hpp"

#include <array>
#include <cmath>
#include <cstdio>

namespace tw {

std::string ByteCountFormatter::fileSize(std::int64_t bytes) {
  if (bytes == 0) return "Zero KB";
  const std::string sign = bytes < 0 ? "-" : "";
  // Via unsigned, so the most negative count has a magnitude too.
  const std::uint64_t magnitude = bytes < 0 ? 0 - static_cast<std::uint64_t>(bytes) : static_cast<std::uint64_t>(bytes);
  if (magnitude < 1000) return sign + std::to_string(magnitude) + (magnitude == 1 ? " byte" : " bytes");

  static constexpr std::array<const char*, 6> units{"KB", "MB", "GB", "TB", "PB", "EB"};
  static constexpr std::array<int, 6> decimals{0, 1, 2, 2, 2, 2};
  double value = static_cast<double>(magnitude);
  std::size_t unit = 0;
  double rounded = 0;
  for (;;) {
    // value stays unrounded from unit to unit, so rounding errors do not add up: 999,960,000 bytes
    // round to 1000 MB, then 0.99996 GB rounds to 1.
    value /= 1000;
    const double scale = std::pow(10.0, decimals[unit]);
    rounded = std::round(value * scale) / scale;
    // 999,600 bytes round to 1000 KB: that is shown as 1 MB.
    if (rounded < 1000 || unit + 1 == units.size()) break;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals[unit], rounded);
  std::string number = text;
  // Only zeros after a point may go; "100" has no point and must stay whole.
  if (number.find('.') != std::string::npos) {
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  return sign + number + " " + units[unit];
}

}  // namespace tw

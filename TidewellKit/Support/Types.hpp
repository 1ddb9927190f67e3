#pragma once
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

using Bytes = std::vector<std::uint8_t>;
// Wall-clock instant. Records carry millisecond precision at most on the wire.
using Date = std::chrono::system_clock::time_point;

inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string toString(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// Seconds (with fraction) since 1970 and back. A date becomes the double nearest to it; a double
// becomes the date of the shortest decimal that reads back as that double (to the nanosecond), so
// 1740823500.25 and 2025-03-01T10:05:00.250Z turn into each other exactly. A double given back must
// pass isRepresentableDate.
double secondsSince1970(Date d);
Date dateFromSecondsSince1970(double seconds);
// Seconds since 2001-01-01T00:00:00Z, the platform's reference date, by the same rules.
double secondsSinceReferenceDate(Date d);
Date dateFromSecondsSinceReferenceDate(double seconds);
// Whole milliseconds since 1970, rounded down.
std::int64_t millisecondsSince1970(Date d);
// Whether an instant given in seconds since 1970 fits in a Date (about the years 1677 to 2262);
// a converter given one that does not would wrap silently, so outside input is checked first.
bool isRepresentableDate(double secondsSince1970);
bool isRepresentableDate(std::int64_t secondsSince1970);
double secondsSince1970OfReferenceDate();

// Lower-case hexadecimal text of bytes, two digits per byte.
std::string hexString(std::span<const std::uint8_t> bytes);

// The text without the spaces and tabs at either end. Line breaks stay: in a setting's value they
// are part of it.
inline std::string_view trimSpacesAndTabs(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace tw

#include "TidewellKit/Support/Types.hpp"

#include <charconv>
#include <cmath>

namespace tw {

namespace {

using namespace std::chrono;

constexpr std::int64_t kReferenceDateOffset = 978307200;  // 2001-01-01 in seconds since 1970

// Whole seconds and the fraction apart: a count of nanoseconds since 1970 has more digits than a
// double holds, so turning the whole count into one before dividing loses the last digit.
double secondsSince(Date d, std::int64_t epoch) {
  const auto whole = floor<seconds>(d.time_since_epoch());
  const auto fraction = duration_cast<nanoseconds>(d.time_since_epoch() - whole).count();
  return static_cast<double>(whole.count() - epoch) + static_cast<double>(fraction) / 1e9;
}

// The date of the shortest decimal that reads back as `value`, to the nearest nanosecond. Near
// 2025 a double is exact to about 240 ns only, so the double nearest 1800000000.123 lies below
// .123 s; its decimal is what the writer meant.
Date dateFromSeconds(double value, std::int64_t epoch) {
  if (!std::isfinite(value)) return Date{};
  // Room for the fixed form of any double below 1e10, the smallest subnormal included.
  char text[400];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  if (error != std::errc()) return Date{};
  const char* p = text;
  const bool negative = *p == '-';
  if (negative) ++p;
  std::int64_t whole = 0;
  for (; p != end && *p >= '0' && *p <= '9'; ++p) whole = whole * 10 + (*p - '0');
  std::int64_t nanos = 0;
  int digits = 0;
  bool roundUp = false;
  if (p != end && *p == '.') {
    for (++p; p != end && *p >= '0' && *p <= '9'; ++p) {
      if (digits < 9) {
        nanos = nanos * 10 + (*p - '0');
      } else if (digits == 9) {
        roundUp = *p >= '5';
      }
      ++digits;
    }
  }
  for (; digits < 9; ++digits) nanos *= 10;
  if (roundUp) ++nanos;
  nanoseconds sinceEpoch = seconds(whole) + nanoseconds(nanos);
  if (negative) sinceEpoch = -sinceEpoch;
  return Date(duration_cast<Date::duration>(seconds(epoch) + sinceEpoch));
}

}  // namespace

double secondsSince1970(Date d) { return secondsSince(d, 0); }

Date dateFromSecondsSince1970(double seconds) { return dateFromSeconds(seconds, 0); }

bool isRepresentableDate(double secondsSince1970) {
  // One second short of either end, so that a fraction added later cannot overflow.
  const auto limit = static_cast<double>(duration_cast<seconds>(Date::duration::max()).count() - 1);
  return std::isfinite(secondsSince1970) && secondsSince1970 > -limit && secondsSince1970 < limit;
}

bool isRepresentableDate(std::int64_t secondsSince1970) {
  const auto limit = duration_cast<seconds>(Date::duration::max()).count() - 1;
  return secondsSince1970 > -limit && secondsSince1970 < limit;
}

double secondsSince1970OfReferenceDate() { return static_cast<double>(kReferenceDateOffset); }

double secondsSinceReferenceDate(Date d) { return secondsSince(d, kReferenceDateOffset); }

Date dateFromSecondsSinceReferenceDate(double seconds) { return dateFromSeconds(seconds, kReferenceDateOffset); }

std::int64_t millisecondsSince1970(Date d) { return floor<milliseconds>(d.time_since_epoch()).count(); }

std::string hexString(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

}  // namespace tw

/*
 * Converts between Date and UTC text in one fixed layout. Both public formatters share a single
 * helper and differ only in the millisecond part. Parsing checks the punctuation and digits first,
 * then the field ranges, then whether the clock can hold the result, and yields nothing as soon as
 * one check fails.
 */
#include "TidewellKit/Support/Iso8601.hpp"

#include <cstdio>

namespace tw::iso8601 {

namespace {
using namespace std::chrono;

std::string format(Date date, bool millis) {
  // Rounds down, not toward zero, so times before 1970 split correctly: -1 ms falls on day -1 with
  // 23:59:59.999 left over.
  auto ms = floor<milliseconds>(date);
  auto days = floor<std::chrono::days>(ms);
  year_month_day ymd{days};
  hh_mm_ss<milliseconds> t{ms - days};
  char buf[40];
  if (millis) {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long>(t.hours().count()), static_cast<long>(t.minutes().count()),
                  static_cast<long>(t.seconds().count()), static_cast<long>(t.subseconds().count()));
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long>(t.hours().count()), static_cast<long>(t.minutes().count()),
                  static_cast<long>(t.seconds().count()));
  }
  return buf;
}

// Reads exactly n decimal digits at pos; out is written only on success, and a field running past
// the end fails.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}
}  // namespace

std::string formatWithMilliseconds(Date date) { return format(date, true); }
std::string formatWholeSeconds(Date date) { return format(date, false); }

std::optional<Date> parse(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The size test comes before s[4] and the later fixed positions are read; 20 characters is the
  // shortest accepted form, with whole seconds and the Z.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    long long value = 0, scale = 1'000'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Each digit is worth a tenth of the one before: ".25" gives 200,000,000 + 50,000,000 ns.
      // After nine digits scale is 1, so further digits are still consumed but add nothing.
      if (scale > 1) {
        scale /= 10;
        value += (s[pos] - '0') * scale;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    fraction = nanoseconds(value);
  }
  if (pos + 1 != s.size() || s[pos] != 'Z') return std::nullopt;
  // Second 60 is let through for leap seconds and rolls over in the sum below: 23:59:60 becomes
  // 00:00:00 of the next day.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Catches days the month lacks, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  // Whole seconds first: a year outside the clock's range would overflow it and wrap silently.
  const auto wholeSeconds = (sys_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} + seconds{se}).count();
  if (!isRepresentableDate(static_cast<std::int64_t>(wholeSeconds))) return std::nullopt;
  auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + fraction;
  return time_point_cast<Date::duration>(tp);
}

}  // namespace tw::iso8601

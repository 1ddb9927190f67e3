#include "TidewellKit/Support/Types.hpp"

#include <cmath>

namespace tw {

namespace {
constexpr double kReferenceDateOffset = 978307200.0;  // 2001-01-01 in seconds since 1970
}

double secondsSince1970(Date d) { return std::chrono::duration<double>(d.time_since_epoch()).count(); }

Date dateFromSecondsSince1970(double seconds) {
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds)));
}

bool isRepresentableDate(double secondsSince1970) {
  // One second short of either end, so that a fraction added later cannot overflow.
  using namespace std::chrono;
  const auto limit = static_cast<double>(duration_cast<seconds>(Date::duration::max()).count() - 1);
  return std::isfinite(secondsSince1970) && secondsSince1970 > -limit && secondsSince1970 < limit;
}

bool isRepresentableDate(std::int64_t secondsSince1970) {
  using namespace std::chrono;
  const auto limit = duration_cast<seconds>(Date::duration::max()).count() - 1;
  return secondsSince1970 > -limit && secondsSince1970 < limit;
}

double secondsSince1970OfReferenceDate() { return kReferenceDateOffset; }

double secondsSinceReferenceDate(Date d) { return secondsSince1970(d) - kReferenceDateOffset; }

Date dateFromSecondsSinceReferenceDate(double seconds) {
  return dateFromSecondsSince1970(seconds + kReferenceDateOffset);
}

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

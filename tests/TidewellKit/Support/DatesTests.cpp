// Every date conversion of the codec layer against instants whose decimal forms are known exactly:
// none may lose a digit on the way to a number or back.
#include <gtest/gtest.h>

#include "TidewellKit/Models/BuildActivityState.hpp"
#include "TidewellKit/Support/Iso8601.hpp"
#include "TidewellKit/Support/Json.hpp"
#include "TidewellKit/Support/Types.hpp"

using namespace tw;

namespace {

struct DateCase {
  const char* iso;
  double since1970;
  double since2001;
  std::int64_t milliseconds;
};

const DateCase dateCases[] = {
    {"2025-03-01T10:05:00.250Z", 1740823500.25, 762516300.25, 1740823500250},
    {"2025-03-01T10:05:00.001Z", 1740823500.001, 762516300.001, 1740823500001},
    {"2026-12-21T18:45:09.123Z", 1797878709.123, 819571509.123, 1797878709123},
    {"2001-01-01T00:00:00.000Z", 978307200, 0, 978307200000},
    {"1970-01-01T00:00:00.000Z", 0, -978307200, 0},
    {"1969-12-31T23:59:59.500Z", -0.5, -978307200.5, -500},
    {"1999-12-31T23:59:59.999Z", 946684799.999, -31622400.001, 946684799999},
};

}  // namespace

TEST(Dates, ConvertWithoutLosingADigit) {
  for (const auto& c : dateCases) {
    SCOPED_TRACE(c.iso);
    const auto parsed = iso8601::parse(c.iso);
    ASSERT_TRUE(parsed);
    const Date date = *parsed;
    EXPECT_EQ(iso8601::formatWithMilliseconds(date), c.iso);
    EXPECT_EQ(secondsSince1970(date), c.since1970);
    EXPECT_EQ(secondsSinceReferenceDate(date), c.since2001);
    EXPECT_EQ(millisecondsSince1970(date), c.milliseconds);
    EXPECT_EQ(dateFromSecondsSince1970(c.since1970), date);
    EXPECT_EQ(dateFromSecondsSinceReferenceDate(c.since2001), date);

    // The platform writer's dates (seconds since 2001 as a number) and the wire's (ISO 8601 text).
    const json::Context platform{json::DateStyle::referenceDateSeconds};
    EXPECT_EQ(json::encodeValue(date, platform), json::Json(c.since2001));
    EXPECT_EQ(json::decodeValue<Date>(json::Json(c.since2001), platform, json::Path{}), date);
    const json::Context wire{json::DateStyle::iso8601Milliseconds};
    EXPECT_EQ(json::decodeValue<Date>(json::encodeValue(date, wire), wire, json::Path{}), date);
  }
}

// The Live Activity state carries the finish time as seconds since 1970 in its JSON.
TEST(Dates, LiveActivityFinishTimeKeepsItsLastDigit) {
  BuildRequestStatus status;
  status.phase = BuildPhase::succeeded;
  status.finishedAt = *iso8601::parse("2025-03-01T10:05:00.250Z");
  BuildActivityState state(status);
  EXPECT_EQ(state.finishedAt, 1740823500.25);
  EXPECT_NE(json::platformDefaultEncoder().encode(state).find("\"finishedAt\":1740823500.25,"), std::string::npos)
      << json::platformDefaultEncoder().encode(state);
}

// Finer than a double holds at this distance from 1970: the nanoseconds nearest the double's decimal.
TEST(Dates, NanosecondsAsFarAsADoubleHoldsThem) {
  const Date date{std::chrono::nanoseconds(1740823500'123456789)};
  const double seconds = secondsSince1970(date);
  EXPECT_EQ(seconds, 1740823500.1234568);
  EXPECT_EQ(secondsSince1970(dateFromSecondsSince1970(seconds)), seconds);
  EXPECT_EQ(dateFromSecondsSince1970(1e-10), Date{});
  EXPECT_EQ(dateFromSecondsSince1970(1.5e-9), Date{std::chrono::nanoseconds(2)});
}

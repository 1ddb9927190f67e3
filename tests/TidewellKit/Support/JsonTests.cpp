/*
 * Exercises the JSON codec together with the base64 and ISO 8601 text that it uses for bytes and
 * dates. One small struct, described to the codec by a Record specialisation, goes through the
 * wire encoder, a pretty storage encoder and the platform default encoder, which shows how they
 * differ in layout, slashes and dates. The other tests feed in malformed, out-of-range or deeply
 * nested input and expect a typed error or an empty result, not a wrapped or approximated value.
 */
#include <gtest/gtest.h>

#include "TidewellKit/Models/TWJSON.hpp"
#include "TidewellKit/Protocol/SessionPayloads.hpp"
#include "TidewellKit/Support/Base64.hpp"
#include "TidewellKit/Support/Iso8601.hpp"
#include "TidewellKit/Support/Json.hpp"

using namespace tw;
using namespace tw::json;

namespace {
// Has one member for each kind of value the codec treats differently: required, optional, date,
// UUID, bytes and array. The defaulted comparison lets a round trip be checked in a single
// expectation.
struct Sample {
  std::string name;
  // An empty optional is left out when encoding, and both a missing key and null decode to empty.
  // The members that are not optional must be present and not null.
  std::optional<int> count;
  Date when{};
  std::optional<Uuid> id;
  Bytes data;
  std::vector<std::string> tags;
  friend bool operator==(const Sample&, const Sample&) = default;
};
}  // namespace

// Maps JSON keys to members. The specialisation has to come before the first encode or decode of
// Sample. The order of the tuple does not set the order of the output, since the writer sorts
// keys.
template <>
struct tw::json::Record<Sample> {
  static constexpr auto fields =
      std::make_tuple(field("name", &Sample::name), field("count", &Sample::count), field("when", &Sample::when),
                      field("id", &Sample::id), field("data", &Sample::data), field("tags", &Sample::tags));
};

TEST(Base64, StrictStandardAlphabet) {
  struct Row {
    std::string text;
    // Empty means the text must be refused. That is different from an empty string, which is the
    // valid result of decoding empty text.
    std::optional<std::string> bytes;
  };
  // The codec refuses missing padding, line breaks, the URL-safe characters and data after
  // padding. It also refuses unused bits that are not zero: in "Zg==" the g is 100000 and its last
  // four bits are spare, while the h in "Zh==" is 100001 and leaves a stray 1.
  const Row rows[] = {
      {"", ""},       {"Zg==", "f"},   {"Zm8=", "fo"},   {"Zm9v", "foo"}, {"Zm9vYg==", "foob"},
      {"Zm9vYg", {}}, {"Zm9vYg=", {}}, {"Zm9v\n", {}},   {"Zm-v", {}},    {"Zm_v", {}},
      {"Zh==", {}},   {"Z===", {}},    {"Zg==Zg==", {}}, {"=Zg=", {}},
  };
  for (const auto& r : rows) {
    auto decoded = base64::decode(r.text);
    if (r.bytes) {
      ASSERT_TRUE(decoded) << r.text;
      EXPECT_EQ(toString(*decoded), *r.bytes) << r.text;
      // Encoding again must give the identical text, so an accepted input is the one canonical
      // form of its bytes.
      EXPECT_EQ(base64::encode(*decoded), r.text);
    } else {
      EXPECT_FALSE(decoded) << r.text;
    }
  }
}

TEST(Iso8601, BothFormsAndRejections) {
  auto d = iso8601::parse("2026-12-21T18:45:09.123Z");
  ASSERT_TRUE(d);
  EXPECT_EQ(iso8601::formatWithMilliseconds(*d), "2026-12-21T18:45:09.123Z");
  EXPECT_EQ(iso8601::formatWholeSeconds(*d), "2026-12-21T18:45:09Z");
  auto whole = iso8601::parse("2026-12-21T18:45:09Z");
  ASSERT_TRUE(whole);
  EXPECT_EQ(iso8601::formatWithMilliseconds(*whole), "2026-12-21T18:45:09.000Z");
  // An offset such as +01:00 is refused, not converted to UTC. Fields are checked against the
  // calendar, so 30 February fails, and a decimal point needs digits after it.
  for (const char* bad : {"2026-12-21", "2026-12-21T18:45:09", "2026-12-21T18:45:09+01:00", "2026-02-30T00:00:00Z",
                          "yesterday", "2026-12-21T18:45:09.Z", "2026-12-21T25:00:00Z"})
    EXPECT_FALSE(iso8601::parse(bad)) << bad;
  // Outside the clock's range (about 1677 to 2262): refused, never wrapped into another year.
  for (const char* far :
       {"9999-12-31T23:59:59Z", "2263-01-01T00:00:00Z", "1600-01-01T00:00:00.5Z", "0000-01-01T00:00:00Z"})
    EXPECT_FALSE(iso8601::parse(far)) << far;
  ASSERT_TRUE(iso8601::parse("2262-01-01T00:00:00Z"));
  EXPECT_EQ(iso8601::formatWholeSeconds(*iso8601::parse("2262-01-01T00:00:00Z")), "2262-01-01T00:00:00Z");
  // This instant is half a second before zero. Formatting has to round down to second -1 and add
  // 500 ms; cutting towards zero would land in 1970.
  auto before1970 = iso8601::parse("1969-12-31T23:59:59.500Z");
  ASSERT_TRUE(before1970);
  EXPECT_EQ(iso8601::formatWithMilliseconds(*before1970), "1969-12-31T23:59:59.500Z");
}

TEST(JsonCodec, WireWriterIsCompactSortedAndLeavesSlashes) {
  Sample s{.name = "a/b",
           .count = std::nullopt,
           .when = *iso8601::parse("2026-01-02T03:04:05Z"),
           .id = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"),
           .data = toBytes("hi"),
           .tags = {"x"}};
  // Keys come out in alphabetical order, count is absent because it is empty, the UUID parsed from
  // lower case is written in upper case, and the date has milliseconds even when they are zero.
  EXPECT_EQ(
      TWJSON::encoder().encode(s),
      R"({"data":"aGk=","id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"a/b","tags":["x"],"when":"2026-01-02T03:04:05.000Z"})");
  EXPECT_EQ(TWJSON::decoder().decode<Sample>(TWJSON::encoder().encode(s)), s);
}

TEST(JsonCodec, StateWriterIsPrettyEscapesSlashesAndDropsFractions) {
  Sample s{.name = "a/b", .count = 2, .when = *iso8601::parse("2026-01-02T03:04:05.678Z")};
  JSONEncoder storage{.pretty = true, .escapeSlashes = true, .dates = DateStyle::iso8601Seconds};
  auto text = storage.encode(s);
  EXPECT_NE(text.find(R"("name": "a\/b")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("when": "2026-01-02T03:04:05Z")"), std::string::npos) << text;
  EXPECT_NE(text.find('\n'), std::string::npos);
  auto back = JSONDecoder{.dates = DateStyle::iso8601Seconds}.decode<Sample>(text);
  // Only the name is compared, because the date lost its .678 when written in whole seconds and
  // the full struct would no longer be equal.
  EXPECT_EQ(back.name, "a/b");
}

TEST(JsonCodec, PlatformDefaultWriterUsesReferenceDateSeconds) {
  Sample s{.name = "n", .when = dateFromSecondsSinceReferenceDate(10.5)};
  // The two empty optionals disappear, but empty bytes and an empty array are still written, since
  // their keys are required when decoding.
  EXPECT_EQ(platformDefaultEncoder().encode(s), R"({"data":"","name":"n","tags":[],"when":10.5})");
}

TEST(JsonCodec, StrictDecodingFailures) {
  struct Row {
    const char* json;
    DecodingError::Kind kind;
  };
  // A wrong JSON type is typeMismatch, while a right type with an unusable value is dataCorrupted.
  // For count, the string "3" is therefore a mismatch and the number 3.5 is corrupted. Null in a
  // required place, array elements included, is valueNotFound.
  const Row rows[] = {
      {R"({"data":"","tags":[],"when":"2026-01-02T03:04:05Z"})", DecodingError::Kind::keyNotFound},
      {R"({"name":null,"data":"","tags":[],"when":"2026-01-02T03:04:05Z"})", DecodingError::Kind::valueNotFound},
      {R"({"name":1,"data":"","tags":[],"when":"2026-01-02T03:04:05Z"})", DecodingError::Kind::typeMismatch},
      {R"({"name":"n","count":"3","data":"","tags":[],"when":"2026-01-02T03:04:05Z"})",
       DecodingError::Kind::typeMismatch},
      {R"({"name":"n","count":3.5,"data":"","tags":[],"when":"2026-01-02T03:04:05Z"})",
       DecodingError::Kind::dataCorrupted},
      {R"({"name":"n","data":"","tags":[],"when":"soon"})", DecodingError::Kind::dataCorrupted},
      {R"({"name":"n","data":"","tags":[],"when":12})", DecodingError::Kind::typeMismatch},
      {R"({"name":"n","data":"!!","tags":[],"when":"2026-01-02T03:04:05Z"})", DecodingError::Kind::dataCorrupted},
      {R"({"name":"n","id":"nope","data":"","tags":[],"when":"2026-01-02T03:04:05Z"})",
       DecodingError::Kind::dataCorrupted},
      {R"({"name":"n","data":"","tags":[null],"when":"2026-01-02T03:04:05Z"})", DecodingError::Kind::valueNotFound},
      {R"([1])", DecodingError::Kind::typeMismatch},
      {R"({"name":)", DecodingError::Kind::dataCorrupted},
  };
  for (const auto& r : rows) {
    try {
      TWJSON::decoder().decode<Sample>(std::string_view(r.json));
      // Records the failure without leaving the test, so the remaining rows are still tried.
      ADD_FAILURE() << "decoded: " << r.json;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), r.kind) << r.json << " → " << e.what();
    }
  }
}

TEST(JsonCodec, OptionalNullAndUnknownKeys) {
  auto s = TWJSON::decoder().decode<Sample>(std::string_view(
      R"({"name":"n","count":null,"id":null,"extra":{"x":1},"data":"","tags":[],"when":"2026-01-02T03:04:05Z"})"));
  EXPECT_EQ(s.count, std::nullopt);
  EXPECT_EQ(s.id, std::nullopt);
  // A number written with a decimal point is accepted for an integer when it has no fractional
  // part, so 4.0 gives 4.
  EXPECT_EQ(TWJSON::decoder()
                .decode<Sample>(
                    std::string_view(R"({"name":"n","count":4.0,"data":"","tags":[],"when":"2026-01-02T03:04:05Z"})"))
                .count,
            4);
}

TEST(JsonCodec, DateErrorsNameTheText) {
  try {
    TWJSON::decoder().decode<Sample>(std::string_view(R"({"name":"n","data":"","tags":[],"when":"tomorrow"})"));
    FAIL();
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.description(), "Invalid ISO 8601 date: tomorrow");
  }
}

TEST(JsonCodec, NonFiniteNumbersAreRefused) {
  struct P {
    double progress;
  };
  // JSON has no notation for NaN or infinity, so they are refused when the value is built, before
  // any text is written.
  EXPECT_THROW(encodeValue(std::numeric_limits<double>::quiet_NaN(), Context{}), EncodingError);
  EXPECT_THROW(encodeValue(std::numeric_limits<double>::infinity(), Context{}), EncodingError);
  EXPECT_EQ(TWJSON::encoder().write(encodeValue(0.37, Context{})), "0.37");
}

TEST(JsonCodec, IntegersOutsideTheirRangeAreRefusedExactly) {
  struct Row {
    const char* json;
    std::optional<std::int64_t> value;
  };
  // Numbers with a point or exponent arrive as doubles, and INT64_MAX has no exact double. A plain
  // "at most INT64_MAX" test on doubles would compare with 2^63 and let 2^63 itself through. The
  // lower bound -2^63 is exact and stays valid.
  const Row rows[] = {
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", {}},
      {"9.223372036854775808e18", {}},
      {"9223372036854775807.0", {}},  // the double nearest is 2^63
      {"-9223372036854775808.0", INT64_MIN},
      {"-9.3e18", {}},
      {"1e300", {}},
      {"4611686018427387904.0", std::int64_t(1) << 62},
  };
  for (const auto& r : rows) {
    // Parsing happens outside the expectations, so a refusal below has to come from decodeValue
    // and not from the parser.
    auto j = Json::parse(r.json);
    if (r.value) {
      EXPECT_EQ(decodeValue<std::int64_t>(j, Context{}, Path{}), *r.value) << r.json;
    } else {
      EXPECT_THROW(decodeValue<std::int64_t>(j, Context{}, Path{}), DecodingError) << r.json;
    }
  }
  EXPECT_THROW(decodeValue<std::uint64_t>(Json::parse("18446744073709551616.0"), Context{}, Path{}), DecodingError);
  EXPECT_THROW(decodeValue<std::int32_t>(Json::parse("2147483648.0"), Context{}, Path{}), DecodingError);
  EXPECT_EQ(decodeValue<std::int32_t>(Json::parse("-2147483648.0"), Context{}, Path{}), INT32_MIN);
  // The same in a hello's protocol version.
  EXPECT_THROW(
      TWJSON::decoder().decode<Hello>(std::string_view(
          R"({"appVersion":"1","installationID":"i","model":"m","osVersion":"18","protocolVersion":9223372036854775808.0})")),
      DecodingError);
}

TEST(JsonCodec, DatesOutsideTheClockAreRefusedInEveryStyle) {
  EXPECT_THROW(TWJSON::decoder().decode<Sample>(
                   std::string_view(R"({"name":"n","data":"","tags":[],"when":"9999-12-31T23:59:59Z"})")),
               DecodingError);
  // Nanoseconds in 64 bits reach about 9.22e9 seconds either side of 1970. With the 978307200
  // seconds between 1970 and 2001 added, 9.3e9 becomes about 1.03e10 and -1.1e10 about -1.0e10,
  // both outside.
  for (const char* seconds : {"1e300", "-1e300", "9.3e9", "-1.1e10"})
    EXPECT_THROW(decodeValue<Date>(Json::parse(seconds), Context{DateStyle::referenceDateSeconds}, Path{}),
                 DecodingError)
        << seconds;
  EXPECT_EQ(decodeValue<Date>(Json::parse("0"), Context{DateStyle::referenceDateSeconds}, Path{}),
            dateFromSecondsSince1970(978307200));
}

TEST(JsonCodec, DeepNestingIsRefusedWhileParsing) {
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // The limit is inclusive: exactly maximumNestingDepth levels parse, and one more is refused.
  EXPECT_NO_THROW(JSONDecoder::parse(nested(maximumNestingDepth, '[', ']')));
  EXPECT_THROW(JSONDecoder::parse(nested(maximumNestingDepth + 1, '[', ']')), DecodingError);
  // A push frame nested 200,000 levels deep is under the frame limit; it must fail, not overflow.
  std::string deep;
  for (int i = 0; i < 200'000; ++i) deep += "{\"a\":";
  deep += "1" + std::string(200'000, '}');
  EXPECT_THROW(JSONDecoder::parse(deep), DecodingError);
  // This variant reports the same refusal through a discarded value instead of an exception.
  EXPECT_TRUE(parseOrDiscarded(deep).is_discarded());
  // Brackets inside strings, escaped quotes included, are not nesting.
  const std::string inString = "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]";
  // The escaped quote sits between the two runs of brackets. A scan that took it for the end of
  // the string would count the 1000 braces after it as nesting.
  EXPECT_FALSE(nestsTooDeeply(inString));
  EXPECT_EQ(JSONDecoder::parse(inString).size(), 1u);
}

/*
 * Tests how the JSON error object of devicectl becomes an exception. fromJSON() walks from the
 * outermost object down through userInfo, NSUnderlyingError and error, collecting texts and code
 * names on the way, while the code and domain come from the outermost object. errorDescription()
 * and what() give the first text and detail() the last one, which is usually nearest to the cause;
 * without texts a line made of domain and code takes their place. Parts of an unexpected shape are
 * skipped and do not fail the decoding.
 */
#include <gtest/gtest.h>

#include "LarkspireServer/Catalog/DevicectlError.hpp"

using lark::DevicectlError;
using Json = nlohmann::json;

namespace {

// A text is read only in this wrapped shape; a bare string in userInfo is ignored.
Json wrap(const std::string& text) { return Json{{"string", text}}; }

// One error object; `underlying` nests below it.
Json errorObject(Json userInfo, std::optional<Json> underlying = std::nullopt, Json code = 1,
                 Json domain = "com.apple.dt.CoreDeviceError") {
  // Without an underlying error the key is left out altogether, which ends the chain at this
  // object.
  if (underlying) userInfo["NSUnderlyingError"] = Json{{"error", *underlying}};
  return Json{{"code", code}, {"domain", domain}, {"userInfo", userInfo}};
}

// The check does not stop the test, so an empty error stands in for a missing one and the optional
// is not read while empty.
DevicectlError decode(const Json& j) {
  auto e = DevicectlError::fromJSON(&j);
  EXPECT_TRUE(e.has_value());
  return e.value_or(DevicectlError({}));
}

}  // namespace

TEST(DevicectlError, NoObjectGivesNothing) {
  // A null pointer means there is no error object. An array is refused as well, whereas an object
  // with nothing useful in it still decodes, as later tests show.
  EXPECT_FALSE(DevicectlError::fromJSON(nullptr));
  Json notAnObject = Json::array();
  EXPECT_FALSE(DevicectlError::fromJSON(&notAnObject));
}

TEST(DevicectlError, ReadsTextsThroughTheUnderlyingChainInOrder) {
  auto inner = errorObject(
      {{"NSLocalizedDescription", wrap("The device is locked.")}, {"BSErrorCodeDescription", wrap("Locked")}},
      std::nullopt, 7, "FBSOpenApplicationErrorDomain");
  auto outer = errorObject({{"NSLocalizedDescription", wrap("Unable to launch.")},
                            {"NSLocalizedFailureReason", wrap("The request was denied.")},
                            {"NSLocalizedRecoverySuggestion", wrap("Unlock it.")},
                            {"BSErrorCodeDescription", wrap("Locked")}},
                           inner, 10002);
  auto e = decode(outer);
  EXPECT_EQ(e.code, 10002);
  EXPECT_EQ(e.domain, "com.apple.dt.CoreDeviceError");
  // Each level gives its description, failure reason and recovery suggestion in that order, before
  // the next level down is read. The code names are kept in a list of their own.
  EXPECT_EQ(e.messages, (std::vector<std::string>{"Unable to launch.", "The request was denied.", "Unlock it.",
                                                  "The device is locked."}));
  // The same code name at two levels is kept twice.
  EXPECT_EQ(e.codeDescriptions, (std::vector<std::string>{"Locked", "Locked"}));
  EXPECT_EQ(e.errorDescription(), "Unable to launch.");
  EXPECT_STREQ(e.what(), "Unable to launch.");
  // The last text comes from the inner object, so detail() names the locked device where
  // errorDescription() only says that the launch failed.
  EXPECT_EQ(e.detail(), "The device is locked.");
}

TEST(DevicectlError, ARepeatedTextIsStoredOnceAndCaseCounts) {
  // "Failed." occurs at both levels and keeps its first place; "failed." differs in one letter's
  // case and counts as new.
  auto inner =
      errorObject({{"NSLocalizedDescription", wrap("Failed.")}, {"NSLocalizedFailureReason", wrap("failed.")}});
  auto e = decode(errorObject({{"NSLocalizedDescription", wrap("Failed.")}}, inner));
  EXPECT_EQ(e.messages, (std::vector<std::string>{"Failed.", "failed."}));
}

TEST(DevicectlError, ValuesOfAnotherShapeAreSkipped) {
  // Four values are off, each in its own way: a bare string, a number under "string", a wrong key,
  // and an underlying error that is not an object. The one well-formed text must still come
  // through.
  auto e = decode(errorObject({{"NSLocalizedDescription", "plain text"},
                               {"NSLocalizedFailureReason", Json{{"string", 5}}},
                               {"NSLocalizedRecoverySuggestion", wrap("Try again.")},
                               {"BSErrorCodeDescription", Json{{"text", "Locked"}}},
                               {"NSUnderlyingError", Json{{"error", "not an object"}}}}));
  EXPECT_EQ(e.messages, std::vector<std::string>{"Try again."});
  EXPECT_TRUE(e.codeDescriptions.empty());
}

TEST(DevicectlError, WithoutUserInfoTheDescriptionNamesDomainAndCode) {
  auto e = decode(Json{{"code", 3002}, {"domain", "com.apple.dt.CoreDeviceError"}});
  EXPECT_TRUE(e.messages.empty());
  EXPECT_EQ(e.errorDescription(), "devicectl failed (com.apple.dt.CoreDeviceError 3002)");
  EXPECT_EQ(e.detail(), e.errorDescription());

  // An object is enough to decode, even if nothing in it can be used. The missing domain prints as
  // "unknown" and the missing code as "?".
  auto bare = decode(Json{{"userInfo", "not an object"}});
  EXPECT_EQ(bare.errorDescription(), "devicectl failed (unknown ?)");
}

TEST(DevicectlError, CodeMustBeIntegralAndDomainAString) {
  struct Case {
    Json code;
    std::optional<std::int64_t> expected;
  };
  // 7.0 is accepted because it equals an integer, while 7.5 would lose its fraction and 1e30 is
  // far beyond the 64-bit range of about 9.2e18. Text is not parsed as a number, even when it
  // holds digits.
  for (const auto& c : std::vector<Case>{{Json(42), 42},
                                         {Json(-3), -3},
                                         {Json(7.0), 7},
                                         {Json(7.5), std::nullopt},
                                         {Json("42"), std::nullopt},
                                         {Json(nullptr), std::nullopt},
                                         {Json(1e30), std::nullopt}}) {
    auto e = decode(Json{{"code", c.code}, {"domain", 5}});
    EXPECT_EQ(e.code, c.expected) << c.code.dump();
    EXPECT_FALSE(e.domain);
  }
}

TEST(DevicectlError, CodeAndDomainComeFromTheOutermostObjectOnly) {
  // The inner code and domain are valid, so they would show up if missing outer ones were filled
  // in from below. Its text is collected all the same.
  auto inner = errorObject({{"NSLocalizedDescription", wrap("inner")}}, std::nullopt, 99, "Inner");
  auto e = decode(Json{{"userInfo", {{"NSUnderlyingError", {{"error", inner}}}}}});
  EXPECT_FALSE(e.code);
  EXPECT_FALSE(e.domain);
  EXPECT_EQ(e.messages, std::vector<std::string>{"inner"});
}

TEST(DevicectlError, ReadsAtMostTenObjectsOfAChain) {
  // Twelve nested errors, named 1 (outermost) to 12.
  std::optional<Json> chain;
  // Built from the inside out: level 12 starts with no underlying error, and each pass wraps the
  // chain so far, so that level 1 ends up outermost.
  for (int i = 12; i >= 1; --i)
    chain = errorObject({{"NSLocalizedDescription", wrap("level " + std::to_string(i))},
                         {"BSErrorCodeDescription", wrap("C" + std::to_string(i))}},
                        chain);
  auto e = decode(*chain);
  // Must stop the test on failure, as front() and back() are undefined on an empty vector. Levels
  // 11 and 12 are the ones cut off.
  ASSERT_EQ(e.messages.size(), 10u);
  EXPECT_EQ(e.messages.front(), "level 1");
  EXPECT_EQ(e.messages.back(), "level 10");
  EXPECT_EQ(e.codeDescriptions.size(), 10u);
}

TEST(DevicectlError, DetailIsTheLastDistinctNonEmptyText) {
  struct Case {
    std::vector<std::string> messages;
    std::string detail;
  };
  // In the first row the empty text is ignored and the second "A" is a repeat, which leaves A and
  // B, so the detail is "B" and not the last entry of the list.
  for (const auto& c : std::vector<Case>{{{"A", "B", "A", ""}, "B"},
                                         {{"A"}, "A"},
                                         {{"A", "A"}, "A"},
                                         {{"A", "B", "C"}, "C"},
                                         {{"", "B"}, "B"},
                                         {{}, "devicectl failed (unknown ?)"}}) {
    // These lists skip fromJSON(), so they can hold the repeats and empty texts that the rows are
    // about.
    DevicectlError e(c.messages);
    EXPECT_EQ(e.detail(), c.detail) << ::testing::PrintToString(c.messages);
  }
}

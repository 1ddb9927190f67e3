/*
 * Checks how cloud failures become the build errors a user reads, and how the database layer's
 * error is converted into the service's own. A table pairs an exception and an optional app size
 * with the complete expected build error, and one loop sends each row through the same function. A
 * second test builds a nested database error and follows its code, text, retry time, items and
 * record ID through the conversion. There is no database and no shared state, so rows can be added
 * or moved freely.
 */
#include "LarkspireServer/CloudErrors/CloudKitError.hpp"

#include <gtest/gtest.h>

namespace {

using lark::CloudKitError;
using Code = lark::CloudKitError::Code;
using tw::BuildErrorCode;
using tw::BuildPhase;

// Wraps the error as an exception pointer, the form the function under test accepts. The default
// text is for rows whose message does not include the description.
std::exception_ptr cloud(Code code, std::string description = "The operation failed.") {
  return std::make_exception_ptr(CloudKitError(code, std::move(description)));
}

TEST(CloudKitUserFacingError, TextsPerCase) {
  const std::string signIn =
      "Sign in to iCloud on the Mac (System Settings → Apple Account) with the same Apple Account as the iPhone.";
  // Expected by each quota row, including the one where the quota error sits inside a partial
  // failure.
  const std::string quota =
      "Free up iCloud storage or upgrade your plan, then try again. Larkspire keeps only the most recent build of "
      "each project in iCloud.";
  struct Case {
    std::string name;
    // A pointer to any exception, since the function must also cope with errors that do not come
    // from the cloud.
    std::exception_ptr error;
    // Size of the app in bytes; empty when unknown, and then the message must leave the size out.
    std::optional<std::int64_t> size;
    tw::BuildError expected;
  };
  // Sizes use decimal units: 12'300'000 bytes read 12.3 MB and 1'000 read 1 KB. A rejected request
  // counts as too large only if its text mentions "size", in upper or lower case, and the app's
  // size is known; otherwise it stays a general iCloud error. Of a partial failure only the first
  // item counts, so quota wins over network. A foreign exception contributes its what() text. Rows
  // without a fourth value expect no suggestion.
  const std::vector<Case> cases{
      {"offline",
       cloud(Code::networkUnavailable),
       12'300'000,
       {BuildPhase::uploading, BuildErrorCode::cloudKitUnavailable,
        "The Mac cannot reach iCloud (no internet connection)."}},
      {"network failure",
       cloud(Code::networkFailure),
       std::nullopt,
       {BuildPhase::uploading, BuildErrorCode::cloudKitUnavailable,
        "The Mac cannot reach iCloud (no internet connection)."}},
      {"throttled",
       cloud(Code::requestRateLimited),
       std::nullopt,
       {BuildPhase::uploading, BuildErrorCode::rateLimited, "iCloud is throttling requests right now.",
        "Wait a minute and try again."}},
      {"zone busy",
       cloud(Code::zoneBusy),
       std::nullopt,
       {BuildPhase::uploading, BuildErrorCode::rateLimited, "iCloud is throttling requests right now.",
        "Wait a minute and try again."}},
      {"service unavailable",
       cloud(Code::serviceUnavailable),
       std::nullopt,
       {BuildPhase::uploading, BuildErrorCode::rateLimited, "iCloud is throttling requests right now.",
        "Wait a minute and try again."}},
      {"signed out",
       cloud(Code::notAuthenticated),
       std::nullopt,
       {BuildPhase::uploading, BuildErrorCode::cloudKitUnavailable, "The Mac is not signed in to iCloud.", signIn}},
      {"quota with size",
       cloud(Code::quotaExceeded),
       12'300'000,
       {BuildPhase::uploading, BuildErrorCode::iCloudQuotaExceeded, "Your iCloud storage is full (the app is 12.3 MB).",
        quota}},
      {"quota without size",
       cloud(Code::quotaExceeded),
       std::nullopt,
       {BuildPhase::uploading, BuildErrorCode::iCloudQuotaExceeded, "Your iCloud storage is full.", quota}},
      {"limit with size",
       cloud(Code::limitExceeded),
       250'000'000,
       {BuildPhase::uploading, BuildErrorCode::assetTooLarge, "The app (250 MB) is too large to upload to iCloud.",
        "Build the Release configuration, which is usually much smaller, or reduce the app size."}},
      {"asset without size",
       cloud(Code::assetNotAvailable, "Asset missing"),
       std::nullopt,
       {BuildPhase::uploading, BuildErrorCode::cloudKitUnavailable, "iCloud rejected the request: Asset missing"}},
      {"other mentioning the size",
       cloud(Code::serverRejectedRequest, "Record SIZE exceeds the limit"),
       1'000,
       {BuildPhase::uploading, BuildErrorCode::assetTooLarge,
        "The app (1 KB) could not be uploaded: Record SIZE exceeds the limit",
        "Build the Release configuration, which is usually much smaller."}},
      {"other mentioning the size, size unknown",
       cloud(Code::serverRejectedRequest, "too big a size"),
       std::nullopt,
       {BuildPhase::uploading, BuildErrorCode::cloudKitUnavailable, "iCloud error: too big a size"}},
      {"other",
       cloud(Code::internalError, "Server hiccup"),
       1'000,
       {BuildPhase::uploading, BuildErrorCode::cloudKitUnavailable, "iCloud error: Server hiccup"}},
      {"partial failure: the first item decides",
       std::make_exception_ptr(
           CloudKitError(Code::partialFailure, "Some items failed", std::nullopt,
                         {CloudKitError(Code::quotaExceeded, "Quota"), CloudKitError(Code::networkFailure, "Net")})),
       std::nullopt,
       {BuildPhase::uploading, BuildErrorCode::iCloudQuotaExceeded, "Your iCloud storage is full.", quota}},
      {"not a cloud error",
       std::make_exception_ptr(std::runtime_error("disk on fire")),
       5,
       {BuildPhase::uploading, BuildErrorCode::cloudKitUnavailable, "iCloud error: disk on fire"}},
      {"a build error passes unchanged",
       std::make_exception_ptr(tw::BuildError(BuildPhase::packaging, BuildErrorCode::internalError, "x", "y")),
       5,
       {BuildPhase::packaging, BuildErrorCode::internalError, "x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The phase passed is uploading for every row. The last row still expects packaging, because
    // an error that is already a build error keeps its own phase.
    auto got = lark::cloudKitUserFacingError(c.error, BuildPhase::uploading, c.size);
    EXPECT_EQ(got, c.expected);
    // Compares the texts singly as well, so a mismatch prints the two strings.
    EXPECT_EQ(got.summary, c.expected.summary);
    EXPECT_EQ(got.suggestion, c.expected.suggestion);
  }
  // The given phase is the error's phase.
  EXPECT_EQ(lark::cloudKitUserFacingError(cloud(Code::zoneBusy), BuildPhase::packaging, std::nullopt).phase,
            BuildPhase::packaging);
}

TEST(CloudKitError, TheDatabasesErrorKeepsItsItemsAndRecords) {
  const platform::CloudRecordID id{.recordName = "peer-a", .zoneID = {.zoneName = "Tidewell"}};
  // The outer error and its item carry different retry times, 12.5 and 3, so a conversion that
  // mixed up the levels would be caught. Only the item has a record ID.
  const platform::CloudError raw(platform::CloudErrorCode::partialFailure, "Some items failed", 12.5,
                                 {platform::CloudError(platform::CloudErrorCode::zoneBusy, "Busy", 3, {}, id)});
  const CloudKitError error(raw);
  EXPECT_EQ(error.code(), Code::partialFailure);
  EXPECT_EQ(error.localizedDescription(), "Some items failed");
  EXPECT_EQ(error.retryAfterSeconds(), 12.5);
  ASSERT_EQ(error.partialErrors().size(), 1u);
  EXPECT_EQ(error.partialErrors()[0].code(), Code::zoneBusy);
  EXPECT_EQ(error.partialErrors()[0].retryAfterSeconds(), 3);
  EXPECT_EQ(error.partialErrors()[0].recordID(), id);
  // The numeric values matter, not just the names: a code inserted before this one without a
  // number of its own would shift it away from 35.
  EXPECT_EQ(static_cast<int>(Code::assetNotAvailable), 35);
}

}  // namespace

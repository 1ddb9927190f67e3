/*
 * Translates failures of the cloud database into the build errors shown to the user. The
 * converting constructor copies a platform error together with its per-record errors;
 * cloudKitUserFacingError sorts a caught exception by type, and fromCloudKit picks code and text
 * from the decisive error, so a partial failure is explained by its first record. The app size,
 * when given, fills in the texts and also steers some failures towards "too large".
 */
#include "LarkspireServer/CloudErrors/CloudKitError.hpp"

#include <algorithm>
#include <cctype>

#include "TidewellKit/Support/ByteCountFormatter.hpp"

namespace lark {

using tw::BuildError;
using tw::BuildErrorCode;

CloudKitError::CloudKitError(Code code, std::string description, std::optional<double> retryAfterSeconds,
                             std::vector<CloudKitError> partialErrors, std::optional<platform::CloudRecordID> recordID)
    : tw::Error(std::move(description)),
      code_(code),
      retryAfter_(retryAfterSeconds),
      partialErrors_(std::move(partialErrors)),
      recordID_(std::move(recordID)) {}

namespace {
// emplace_back runs the converting constructor, which calls this function again, so nested
// per-record errors are copied too; an error without any ends the recursion.
std::vector<CloudKitError> itemErrors(const platform::CloudError& error) {
  std::vector<CloudKitError> items;
  items.reserve(error.partialErrors().size());
  for (const auto& item : error.partialErrors()) items.emplace_back(item);
  return items;
}
}  // namespace

CloudKitError::CloudKitError(const platform::CloudError& error)
    : CloudKitError(error.code(), error.what(), error.retryAfterSeconds(), itemErrors(error), error.recordID()) {}

// Looks one level down only. The reference points into this object or its list, so it must not
// outlive this error.
const CloudKitError& CloudKitError::decisive() const {
  if (code_ == Code::partialFailure && !partialErrors_.empty()) return partialErrors_.front();
  return *this;
}

namespace {

// Ignores case and matches inside longer words, so "Resized" counts as well. The lambda takes an
// unsigned char because std::tolower is undefined for negative char values.
bool mentionsSize(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text.find("size") != std::string::npos;
}

BuildError fromCloudKit(const CloudKitError& error, tw::BuildPhase phase, std::optional<std::int64_t> appSize) {
  using Code = CloudKitError::Code;
  const auto& decisive = error.decisive();
  const auto& description = decisive.localizedDescription();
  const auto size = appSize ? std::optional<std::string>(tw::ByteCountFormatter::fileSize(*appSize)) : std::nullopt;
  switch (decisive.code()) {
    case Code::networkUnavailable:
    case Code::networkFailure:
      return BuildError(phase, BuildErrorCode::cloudKitUnavailable,
                        "The Mac cannot reach iCloud (no internet connection).");
    case Code::serviceUnavailable:
    case Code::requestRateLimited:
    case Code::zoneBusy:
      return BuildError(phase, BuildErrorCode::rateLimited, "iCloud is throttling requests right now.",
                        "Wait a minute and try again.");
    case Code::notAuthenticated:
      return BuildError(phase, BuildErrorCode::cloudKitUnavailable, "The Mac is not signed in to iCloud.",
                        "Sign in to iCloud on the Mac (System Settings \u2192 Apple Account) with the same Apple "
                        "Account as the iPhone.");
    case Code::quotaExceeded:
      return BuildError(phase, BuildErrorCode::iCloudQuotaExceeded,
                        "Your iCloud storage is full" + (size ? " (the app is " + *size + ")" : std::string()) + ".",
                        "Free up iCloud storage or upgrade your plan, then try again. Larkspire keeps only the most "
                        "recent build of each project in iCloud.");
    // Only a known size leads to the "too large" text; without one the same codes give a general
    // rejection that quotes the description.
    case Code::limitExceeded:
    case Code::assetNotAvailable:
      if (size)
        return BuildError(phase, BuildErrorCode::assetTooLarge,
                          "The app (" + *size + ") is too large to upload to iCloud.",
                          "Build the Release configuration, which is usually much smaller, or reduce the app size.");
      return BuildError(phase, BuildErrorCode::cloudKitUnavailable, "iCloud rejected the request: " + description);
    // A partial failure with no per-record errors is its own decisive error and ends up here.
    default:
      if (size && mentionsSize(description))
        return BuildError(phase, BuildErrorCode::assetTooLarge,
                          "The app (" + *size + ") could not be uploaded: " + description,
                          "Build the Release configuration, which is usually much smaller.");
      return BuildError(phase, BuildErrorCode::cloudKitUnavailable, "iCloud error: " + description);
  }
}

}  // namespace

BuildError cloudKitUserFacingError(const std::exception_ptr& error, tw::BuildPhase phase,
                                   std::optional<std::int64_t> appSize) {
  try {
    // Rethrowing is the way to learn the type behind an exception_ptr; `error` must not be null,
    // since rethrowing a null pointer is undefined.
    std::rethrow_exception(error);
  } catch (const BuildError& e) {
    return e;
  } catch (const CloudKitError& e) {
    return fromCloudKit(e, phase, appSize);
  } catch (...) {
    return BuildError(phase, BuildErrorCode::cloudKitUnavailable, "iCloud error: " + tw::describe(error));
  }
}

}  // namespace lark

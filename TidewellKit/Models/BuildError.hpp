#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TidewellKit/Models/BuildPhase.hpp"
#include "TidewellKit/Models/LenientStringEnum.hpp"
#include "TidewellKit/Support/Error.hpp"
#include "TidewellKit/Support/Hash.hpp"
#include "TidewellKit/Support/Json.hpp"

namespace tw {

enum class BuildErrorCode {
  invalidRequest,
  compileError,
  signing,
  provisioning,
  deviceNotFound,
  deviceNotPaired,
  developerModeDisabled,
  deviceLocked,
  buildDatabaseLocked,
  packageResolution,
  platformNotInstalled,
  installFailed,
  launchFailed,
  iCloudQuotaExceeded,
  rateLimited,
  assetTooLarge,
  cloudKitUnavailable,
  toolchainMissing,
  cancelled,
  expired,
  buildFailed,
  internalError,
  unknown,
};

template <>
struct EnumTraits<BuildErrorCode> {
  static constexpr std::array<std::string_view, 23> names{
      "invalidRequest",       "compileError",          "signing",          "provisioning",        "deviceNotFound",
      "deviceNotPaired",      "developerModeDisabled", "deviceLocked",     "buildDatabaseLocked", "packageResolution",
      "platformNotInstalled", "installFailed",         "launchFailed",     "iCloudQuotaExceeded", "rateLimited",
      "assetTooLarge",        "cloudKitUnavailable",   "toolchainMissing", "cancelled",           "expired",
      "buildFailed",          "internalError",         "unknown"};
  static constexpr BuildErrorCode unknownFallback = BuildErrorCode::unknown;
};

// One diagnostic of the compiler or of the build results.
struct CompilerIssue {
  enum class Severity { error, warning, note };

  Severity severity = Severity::error;
  std::optional<std::string> file;  // the path as the tool reported it
  std::optional<std::int64_t> line;
  std::optional<std::int64_t> column;
  std::string message;
  std::optional<std::string> issueType;

  // The last path component of `file` ("/" for the root, "" for ""); absent without a file.
  std::optional<std::string> fileName() const;

  bool operator==(const CompilerIssue&) const = default;
};

template <>
struct EnumTraits<CompilerIssue::Severity> {
  static constexpr std::array<std::string_view, 3> names{"error", "warning", "note"};
  static constexpr CompilerIssue::Severity unknownFallback = CompilerIssue::Severity::error;
};

// Why a build failed or a request was refused. Both a record (in results, request statuses and
// protocol error replies) and the error that build operations throw; what() is the summary.
class BuildError : public Error {
 public:
  BuildPhase phase = BuildPhase::submitted;
  BuildErrorCode code = BuildErrorCode::unknown;
  std::string summary;
  std::optional<std::string> suggestion;
  std::vector<CompilerIssue> compilerErrors;

  BuildError() : Error(std::string()) {}
  BuildError(BuildPhase phase, BuildErrorCode code, std::string summary,
             std::optional<std::string> suggestion = std::nullopt, std::vector<CompilerIssue> compilerErrors = {});

  // The current summary, also after the field was changed.
  const char* what() const noexcept override { return summary.c_str(); }

  friend bool operator==(const BuildError& a, const BuildError& b) {
    return a.phase == b.phase && a.code == b.code && a.summary == b.summary && a.suggestion == b.suggestion &&
           a.compilerErrors == b.compilerErrors;
  }
};

}  // namespace tw

template <>
struct tw::json::Record<tw::CompilerIssue> {
  using T = tw::CompilerIssue;
  static constexpr auto fields =
      std::make_tuple(field("severity", &T::severity), field("file", &T::file), field("line", &T::line),
                      field("column", &T::column), field("message", &T::message), field("issueType", &T::issueType));
};

template <>
struct tw::json::Record<tw::BuildError> {
  using T = tw::BuildError;
  static constexpr auto fields =
      std::make_tuple(field("phase", &T::phase), field("code", &T::code), field("summary", &T::summary),
                      field("suggestion", &T::suggestion), field("compilerErrors", &T::compilerErrors));
};

TW_STD_HASH(tw::CompilerIssue)
TW_STD_HASH(tw::BuildError)

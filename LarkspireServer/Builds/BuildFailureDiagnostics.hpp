#pragma once
// Turns what a failed build left behind into one BuildError: a known cause recognised in the
// error text, else the compiler errors, else the first tool error, else the exit status. Free
// functions without state; none of them fails.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LarkspireServer/Host/ProcessRunner.hpp"
#include "LarkspireServer/Host/ToolPaths.hpp"
#include "TidewellKit/Models/BuildError.hpp"
#include "TidewellKit/Support/Runtime.hpp"

namespace lark {

// What a build's result bundle says.
struct ResultBundleIssues {
  std::vector<tw::CompilerIssue> issues;  // issues with a usable file location, in bundle order
  std::vector<std::string> messages;      // the messages of the others
  std::int64_t warningCount = 0;

  friend bool operator==(const ResultBundleIssues&, const ResultBundleIssues&) = default;
};

// One known cause of a failure: any of `patterns` (and, when given, any of `alsoPatterns`),
// matched without regard to letter case.
struct FailureHint {
  std::vector<std::string_view> patterns;
  std::vector<std::string_view> alsoPatterns;
  tw::BuildErrorCode code;
  std::optional<tw::BuildPhase> phase;  // absent: the caller's phase
  std::string_view summary;
  std::string_view suggestion;
};

// The ordered table of known causes; the first row that matches wins.
const std::vector<FailureHint>& failureHints();

std::optional<tw::BuildError> diagnoseFailure(std::string_view text, tw::BuildPhase phase);

// The error of a failed xcodebuild run. recentLines: the latest output lines, oldest first.
tw::BuildError makeBuildFailure(tw::BuildPhase phase, const std::vector<tw::CompilerIssue>& errors,
                                const std::vector<std::string>& genericErrors,
                                const std::vector<std::string>& recentLines, std::int32_t exitCode);

// How long the result-bundle tool may take.
inline constexpr std::chrono::seconds resultBundleTimeout{60};

// Runs "xcrun xcresulttool get build-results --path <bundle>" and reads its JSON. Nothing when
// the bundle does not exist, the tool fails, times out or is cancelled, exits with a non-zero
// status, or prints no JSON object.
tw::Task<std::optional<ResultBundleIssues>> readBuildResults(const ProcessRunner& runner,
                                                             std::filesystem::path resultBundle,
                                                             const ToolPaths& tools = ToolPaths::process(),
                                                             std::chrono::nanoseconds timeout = resultBundleTimeout);

// The JSON part of readBuildResults.
std::optional<ResultBundleIssues> parseBuildResults(std::string_view json);

struct SourceLocation {
  std::string file;
  std::optional<std::int64_t> line;    // counted from 1
  std::optional<std::int64_t> column;  // counted from 1

  friend bool operator==(const SourceLocation&, const SourceLocation&) = default;
};

// A result bundle's "file://...#StartingLineNumber=..&StartingColumnNumber=.." (counted from 0).
// Nothing unless the scheme is exactly "file".
std::optional<SourceLocation> parseSourceURL(std::string_view text);

// Case-insensitive: the text holds any of the patterns.
bool containsAnyPattern(std::string_view text, const std::vector<std::string_view>& patterns);
std::vector<std::string> removingDuplicates(const std::vector<std::string>& list);
// Lines joined by a separator.
std::string joined(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace lark

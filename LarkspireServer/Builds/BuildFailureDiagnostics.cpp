/*
 * Explains a failed xcodebuild run in two independent halves. One folds the collected error text
 * to a single letter case and searches it for known phrases, then falls back to the compiler
 * errors, the first tool error, a recent output line and at last the exit code. The other runs
 * xcresulttool on a result bundle and sorts its JSON errors by whether they name a file. The hint
 * tables, built on first use, are the only state kept between calls.
 */
#include "LarkspireServer/Builds/BuildFailureDiagnostics.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "LarkspireServer/Builds/XcodebuildOutputParser.hpp"
#include "TidewellKit/Support/Json.hpp"
#include "TidewellKit/Support/UnicodeText.hpp"

namespace lark {

namespace fs = std::filesystem;
using tw::BuildErrorCode;
using tw::BuildPhase;

namespace {

constexpr std::string_view kOpenLog = "Open the build log on the Mac for details.";

tw::BuildError makeError(BuildPhase phase, BuildErrorCode code, std::string summary,
                         std::optional<std::string> suggestion) {
  tw::BuildError e;
  e.phase = phase;
  e.code = code;
  e.summary = std::move(summary);
  e.suggestion = std::move(suggestion);
  return e;
}

// The hint table with its patterns folded once.
struct FoldedHint {
  // Points into the static vector of failureHints(), which is not changed once built, so it stays
  // valid.
  const FailureHint* hint;
  std::vector<std::string> patterns;
  std::vector<std::string> alsoPatterns;
};

std::vector<std::string> foldAll(const std::vector<std::string_view>& patterns) {
  std::vector<std::string> out;
  for (auto p : patterns) out.push_back(tw::unicode::foldedCase(p));
  return out;
}

// The lambda runs once, on the first call, so a later diagnosis has to fold only its own text.
const std::vector<FoldedHint>& foldedHints() {
  static const auto folded = [] {
    std::vector<FoldedHint> out;
    for (const auto& h : failureHints()) out.push_back({&h, foldAll(h.patterns), foldAll(h.alsoPatterns)});
    return out;
  }();
  return folded;
}

// Both sides must already be folded, since the search compares plain bytes. An empty list gives
// false, which is why diagnoseFailure tests alsoPatterns for emptiness first.
bool containsAnyFolded(std::string_view foldedText, const std::vector<std::string>& foldedPatterns) {
  for (const auto& p : foldedPatterns)
    if (foldedText.find(p) != std::string_view::npos) return true;
  return false;
}

// Accepts whole numbers that fit a signed 64-bit value: 3 and 3.0 give 3, while 3.5, a string or
// null give nothing.
std::optional<std::int64_t> integerValue(const nlohmann::json& j) {
  // Must come before the signed case: is_number_integer is also true for unsigned values, and
  // reading one above INT64_MAX as signed would turn it negative.
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  if (j.is_number_float()) {
    double d = j.get<double>();
    // The bounds lie just inside the int64 range, because casting a double outside it is undefined
    // behaviour. NaN already fails the trunc comparison.
    if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

const std::vector<FailureHint>& failureHints() {
  // Row order settles a text that matches several rows. If it holds both "is not available
  // because" and "device is locked", deviceLocked wins because its row stands before
  // deviceNotFound. A new row with broad phrases belongs below the narrower ones. The views refer
  // to string literals, so they never dangle.
  static const std::vector<FailureHint> hints{
      {{"database is locked", "unable to attach DB", "there are two concurrent builds running"},
       {},
       BuildErrorCode::buildDatabaseLocked,
       std::nullopt,
       "The build database is locked: Xcode (or another xcodebuild) is building this project right now.",
       "Wait for the other build to finish or stop it in Xcode, then try again."},
      {{"is not installed. To use with Xcode, first download and install the platform", "Platform Not Installed",
        "platform is not installed"},
       {},
       BuildErrorCode::platformNotInstalled,
       std::nullopt,
       "The required platform is not installed in Xcode.",
       "Open Xcode \u2192 Settings \u2192 Components and install the platform of your device."},
      {{"Developer Mode"},
       {"disabled", "not enabled", "turned off", "off"},
       BuildErrorCode::developerModeDisabled,
       std::nullopt,
       "Developer Mode is turned off on the device.",
       "On the device open Settings \u2192 Privacy & Security \u2192 Developer Mode, turn it on and restart."},
      {{"not paired", "unpaired", "pairing is not complete", "is not trusted"},
       {},
       BuildErrorCode::deviceNotPaired,
       std::nullopt,
       "The device is not paired with this Mac.",
       "Pair the device in Xcode's Devices window (an iPhone or iPad once with a cable)."},
      {{"device was not, or could not be, unlocked", "device is locked", "passcode protected", "Locked)"},
       {},
       BuildErrorCode::deviceLocked,
       std::nullopt,
       "The device is locked.",
       "Unlock the device and try again."},
      {{"Unable to find a destination matching", "Unable to find a device matching", "is not available because",
        "Could not locate device"},
       {},
       BuildErrorCode::deviceNotFound,
       std::nullopt,
       "Xcode cannot use the device as a build destination.",
       "Make sure the device is unlocked, on the same network as the Mac and visible in Xcode's Devices window."},
      {{"Could not resolve package dependencies", "Failed to resolve dependencies", "package resolution failed"},
       {},
       BuildErrorCode::packageResolution,
       BuildPhase::resolvingPackages,
       "Swift package dependencies could not be resolved.",
       "Check the network connection and package URLs, or resolve the packages once in Xcode."},
      {{"errSecInternalComponent"},
       {},
       BuildErrorCode::signing,
       BuildPhase::signing,
       "codesign could not access the signing key (errSecInternalComponent).",
       "The login keychain is probably locked. Log in to the Mac (unlock the screen) and try again."},
      {{"No profiles for", "provisioning profile", "doesn't include the currently selected device",
        "requires a provisioning profile", "is not included in the provisioning profile", "doesn't support the",
        "doesn't include the", "Failed Registering Bundle Identifier"},
       {},
       BuildErrorCode::provisioning,
       BuildPhase::signing,
       "Provisioning failed: no valid provisioning profile for this app and device.",
       "Open the project in Xcode once, check Signing & Capabilities (team, bundle ID), and make sure the device is "
       "registered in your developer account."},
      {{"No signing certificate", "requires a development team", "No Account for Team", "Code Signing Error",
        "signing certificate", "Signing for", "No certificate for team"},
       {},
       BuildErrorCode::signing,
       BuildPhase::signing,
       "Code signing failed: no usable signing certificate or team.",
       "In Xcode \u2192 Settings \u2192 Accounts make sure you are signed in, and set a team under Signing & "
       "Capabilities."},
  };
  return hints;
}

bool containsAnyPattern(std::string_view text, const std::vector<std::string_view>& patterns) {
  return containsAnyFolded(tw::unicode::foldedCase(text), foldAll(patterns));
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Keeps the first occurrence of each string in its original order: a, b, a becomes a, b.
std::vector<std::string> removingDuplicates(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& s : list)
    if (seen.insert(s).second) out.push_back(s);
  return out;
}

// The order of the rows decides, not the position of a phrase in the text. Nothing means that no
// known cause was found.
std::optional<tw::BuildError> diagnoseFailure(std::string_view text, BuildPhase phase) {
  auto folded = tw::unicode::foldedCase(text);
  for (const auto& row : foldedHints()) {
    if (!containsAnyFolded(folded, row.patterns)) continue;
    // The second list narrows a broad phrase: "Developer Mode" alone is not enough, but with
    // "disabled" anywhere in the same text the row matches.
    if (!row.alsoPatterns.empty() && !containsAnyFolded(folded, row.alsoPatterns)) continue;
    const auto& h = *row.hint;
    // A row without a phase, such as the locked device, takes the caller's phase; a signing row
    // reports signing whatever the caller passed.
    return makeError(h.phase.value_or(phase), h.code, std::string(h.summary), std::string(h.suggestion));
  }
  return std::nullopt;
}

// Known causes are tried before the compiler errors, so a recognised signing or device problem is
// not hidden behind an error count.
tw::BuildError makeBuildFailure(BuildPhase phase, const std::vector<tw::CompilerIssue>& errors,
                                const std::vector<std::string>& genericErrors,
                                const std::vector<std::string>& recentLines, std::int32_t exitCode) {
  std::vector<std::string> parts = genericErrors;
  for (const auto& e : errors) parts.push_back(e.message);
  // Only lines that mention "error" in any letter case join the search, so a hint phrase in
  // ordinary output does not decide the cause.
  for (const auto& line : recentLines)
    if (tw::unicode::foldedCase(line).find("error") != std::string::npos) parts.push_back(line);
  // The newline between the parts keeps a pattern from matching across the end of one message and
  // the start of the next.
  if (auto known = diagnoseFailure(joined(parts, "\n"), phase)) {
    known->compilerErrors = errors;
    return *known;
  }

  if (!errors.empty()) {
    const auto& first = errors.front();
    std::vector<std::string> place;
    if (auto name = first.fileName()) place.push_back(*name);
    if (first.line) place.push_back(std::to_string(*first.line));
    auto where = joined(place, ":");
    auto n = errors.size();
    std::string summary = std::to_string(n) + " compiler error" + (n == 1 ? "" : "s") +
                          ". First: " + (where.empty() ? "" : where + ": ") + first.message;
    auto e = makeError(BuildPhase::building, BuildErrorCode::compileError, std::move(summary), std::nullopt);
    e.compilerErrors = errors;
    return e;
  }

  std::optional<std::string> summary;
  if (!genericErrors.empty()) summary = genericErrors.front();
  // Searches from the newest line back and stops at the first hit; a tool error found above skips
  // the loop.
  for (auto it = recentLines.rbegin(); !summary && it != recentLines.rend(); ++it)
    if (it->find("error") != std::string::npos) summary = *it;
  if (!summary) summary = "xcodebuild exited with code " + std::to_string(exitCode) + ".";
  return makeError(phase, BuildErrorCode::buildFailed, std::move(*summary), std::string(kOpenLog));
}

std::optional<SourceLocation> parseSourceURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return std::nullopt;
  const auto& url = *parsed;
  if (!url.has_scheme() || url.scheme() != "file") return std::nullopt;
  SourceLocation location;
  location.file = url.path();  // percent-decoded
  std::string fragment = url.has_fragment() ? url.fragment() : std::string();
  std::optional<std::int64_t> startLine, startColumn;
  std::size_t pos = 0;
  while (pos <= fragment.size()) {
    auto amp = fragment.find('&', pos);
    std::string_view piece =
        std::string_view(fragment).substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    pos = amp == std::string::npos ? fragment.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    auto name = piece.substr(0, eq);
    auto value = piece.substr(eq + 1);
    if (name.empty() || value.empty()) continue;
    auto number = XcodebuildOutputParser::parseInteger(value);
    // An unreadable number is skipped instead of rejecting the URL, so the file is still reported
    // without that position.
    if (!number) continue;
    if (name == "StartingLineNumber") startLine = number;
    if (name == "StartingColumnNumber") startColumn = number;
  }
  // The bundle counts from 0; a value at the very top of the range cannot move up and is dropped.
  if (startLine && *startLine < INT64_MAX) location.line = *startLine + 1;
  if (startColumn && *startColumn < INT64_MAX) location.column = *startColumn + 1;
  return location;
}

// Nothing means the text is no JSON object; an object without the expected keys gives an empty
// result with a warning count of 0.
std::optional<ResultBundleIssues> parseBuildResults(std::string_view json) {
  auto doc = tw::json::parseOrDiscarded(json);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  ResultBundleIssues out;
  auto errors = doc.find("errors");
  // One entry that is no object drops the whole error list, while the warning count below is still
  // read.
  if (errors != doc.end() && errors->is_array() &&
      std::all_of(errors->begin(), errors->end(), [](const auto& e) { return e.is_object(); })) {
    for (const auto& entry : *errors) {
      auto m = entry.find("message");
      std::string message = m != entry.end() && m->is_string() ? m->template get<std::string>() : "Unknown error";
      std::optional<std::string> issueType;
      if (auto t = entry.find("issueType"); t != entry.end() && t->is_string())
        issueType = t->template get<std::string>();
      std::optional<SourceLocation> location;
      if (auto u = entry.find("sourceURL"); u != entry.end() && u->is_string())
        location = parseSourceURL(u->template get_ref<const std::string&>());
      // The file URL alone decides: an entry with a file but no line still becomes an issue, while
      // one without a usable URL keeps its message and loses its issue type.
      if (location) {
        tw::CompilerIssue issue;
        issue.severity = tw::CompilerIssue::Severity::error;
        issue.file = location->file;
        issue.line = location->line;
        issue.column = location->column;
        issue.message = std::move(message);
        issue.issueType = std::move(issueType);
        out.issues.push_back(std::move(issue));
      } else {
        out.messages.push_back(std::move(message));
      }
    }
  }
  if (auto w = doc.find("warningCount"); w != doc.end()) out.warningCount = integerValue(*w).value_or(0);
  return out;
}

// The coroutine holds runner and tools as references, so both must outlive the task; the bundle
// path is its own copy.
tw::Task<std::optional<ResultBundleIssues>> readBuildResults(const ProcessRunner& runner, fs::path resultBundle,
                                                             const ToolPaths& tools, std::chrono::nanoseconds timeout) {
  std::error_code ec;
  // This overload reports errors through ec instead of throwing, so a path whose state cannot be
  // read counts as absent.
  if (!fs::exists(resultBundle, ec)) co_return std::nullopt;
  Command command{.executable = tools.xcrun,
                  .arguments = {"xcresulttool", "get", "build-results", "--path", resultBundle.string()}};
  ProcessResult result;
  try {
    result = co_await runner.run(std::move(command), timeout);
  } catch (...) {
    // A launch failure, a time-out or a cancellation: the parser's findings stand.
    co_return std::nullopt;
  }
  if (result.exitCode != 0) co_return std::nullopt;
  co_return parseBuildResults(result.stdOut);
}

}  // namespace lark

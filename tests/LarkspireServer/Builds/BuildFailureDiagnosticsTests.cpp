/*
 * Checks how the output of a failed xcodebuild run becomes one build error for the user.
 * diagnoseFailure looks for known phrases in a text; makeBuildFailure puts such a hint first, then
 * compiler errors, then the first generic tool error, then the newest recent line with a
 * lower-case "error", and at last the exit code. parseBuildResults reads the result-bundle JSON
 * and splits its errors into located issues and plain messages, with parseSourceURL supplying the
 * locations. Most tests are tables whose rows are named in failures by SCOPED_TRACE.
 */
#include <gtest/gtest.h>

#include "LarkspireServer/Builds/BuildFailureDiagnostics.hpp"

namespace lark {
namespace {

using tw::BuildErrorCode;
using tw::BuildPhase;

// An empty code means that no hint is expected, and then phase is not compared. Rows that leave
// phase out expect building.
struct HintCase {
  std::string text;
  BuildPhase callerPhase;
  std::optional<BuildErrorCode> code;
  BuildPhase phase = BuildPhase::building;
};

TEST(FailureHints, Table) {
  // The first row holds two known phrases and expects the database lock, while
  // errSecInternalComponent alone gives signing, so the order of the checks matters. The lock
  // keeps the caller's phase, but signing, provisioning and package causes set their own: the
  // development team row goes in as linking and comes out as signing.
  const std::vector<HintCase> cases{
      {"error: database is locked\nerrSecInternalComponent", BuildPhase::building, BuildErrorCode::buildDatabaseLocked,
       BuildPhase::building},
      {"unable to attach DB: error", BuildPhase::linking, BuildErrorCode::buildDatabaseLocked, BuildPhase::linking},
      {"iOS 17.2 Platform Not Installed.", BuildPhase::building, BuildErrorCode::platformNotInstalled},
      {"Developer Mode disabled", BuildPhase::installing, BuildErrorCode::developerModeDisabled,
       BuildPhase::installing},
      // "off" is found inside "offline".
      {"developer mode: the device is offline", BuildPhase::building, BuildErrorCode::developerModeDisabled},
      {"Developer Mode", BuildPhase::building, std::nullopt},
      {"The device is not paired", BuildPhase::installing, BuildErrorCode::deviceNotPaired, BuildPhase::installing},
      {"THE DEVICE IS LOCKED", BuildPhase::launching, BuildErrorCode::deviceLocked, BuildPhase::launching},
      {"kAMDMobileImageMounterDeviceLocked (Locked)", BuildPhase::installing, BuildErrorCode::deviceLocked,
       BuildPhase::installing},
      {"xcodebuild: error: Unable to find a destination matching the provided destination specifier",
       BuildPhase::building, BuildErrorCode::deviceNotFound},
      {"Could not resolve package dependencies:", BuildPhase::building, BuildErrorCode::packageResolution,
       BuildPhase::resolvingPackages},
      {"errSecInternalComponent", BuildPhase::building, BuildErrorCode::signing, BuildPhase::signing},
      {"No profiles for 'com.example.App' were found", BuildPhase::building, BuildErrorCode::provisioning,
       BuildPhase::signing},
      {"Signing for \"App\" requires a development team.", BuildPhase::linking, BuildErrorCode::signing,
       BuildPhase::signing},
      {"cannot find 'x' in scope", BuildPhase::building, std::nullopt},
      {"", BuildPhase::building, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = diagnoseFailure(c.text, c.callerPhase);
    // An ASSERT leaves the whole test, so a mismatch also skips the remaining rows; it has to come
    // before e and c.code are dereferenced below.
    ASSERT_EQ(e.has_value(), c.code.has_value());
    if (!e) continue;
    EXPECT_EQ(e->code, *c.code);
    EXPECT_EQ(e->phase, c.phase);
    EXPECT_TRUE(e->suggestion.has_value());
    // Text alone gives no compiler errors; those in a finished failure are the ones handed to
    // makeBuildFailure.
    EXPECT_TRUE(e->compilerErrors.empty());
  }
}

TEST(FailureHints, TextsOfTheFirstRows) {
  auto e = diagnoseFailure("database is locked", BuildPhase::building);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->summary,
            "The build database is locked: Xcode (or another xcodebuild) is building this project right now.");
  EXPECT_EQ(e->suggestion, "Wait for the other build to finish or stop it in Xcode, then try again.");
  auto p = diagnoseFailure("platform is not installed", BuildPhase::building);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->suggestion, "Open Xcode \u2192 Settings \u2192 Components and install the platform of your device.");
}

TEST(FailureHints, CaseInsensitiveBeyondASCII) {
  // The ß in front can fold to two letters, so the search must not depend on folded and original
  // text having the same length.
  EXPECT_TRUE(containsAnyPattern("Straße: DATABASE IS LOCKED", {"database is locked"}));
  // The phrase must occur whole; sharing all but its last letter is not enough.
  EXPECT_FALSE(containsAnyPattern("database is lockt", {"database is locked"}));
}

// File and line are optional because the summary changes its form with each of them that is
// missing.
tw::CompilerIssue issue(std::optional<std::string> file, std::optional<std::int64_t> line, std::string message) {
  tw::CompilerIssue i;
  i.severity = tw::CompilerIssue::Severity::error;
  i.file = std::move(file);
  i.line = line;
  i.message = std::move(message);
  return i;
}

TEST(MakeBuildFailure, KnownCauseKeepsCompilerErrors) {
  std::vector<tw::CompilerIssue> errors{issue("/src/A.swift", 3, "x")};
  auto e = makeBuildFailure(BuildPhase::building, errors, {}, {"error: No profiles for 'App' were found"}, 65);
  EXPECT_EQ(e.code, BuildErrorCode::provisioning);
  // The hint decides the code, yet the list of compiler errors is passed on unchanged.
  EXPECT_EQ(e.compilerErrors, errors);
}

TEST(MakeBuildFailure, HintTextComesFromAllSources) {
  // An upper-case ERROR line feeds the hints...
  auto e = makeBuildFailure(BuildPhase::building, {}, {}, {"ERROR: database is locked"}, 1);
  EXPECT_EQ(e.code, BuildErrorCode::buildDatabaseLocked);
  // ...but a line without "error" in it does not.
  auto f = makeBuildFailure(BuildPhase::building, {}, {}, {"database is locked"}, 1);
  EXPECT_EQ(f.code, BuildErrorCode::buildFailed);
  // The messages of compiler issues are searched for hints too, which turns what would be a
  // compileError into signing.
  auto g = makeBuildFailure(BuildPhase::building, {issue(std::nullopt, std::nullopt, "Signing for App")}, {}, {}, 1);
  EXPECT_EQ(g.code, BuildErrorCode::signing);
}

TEST(MakeBuildFailure, CompilerErrorSummaries) {
  auto one = makeBuildFailure(BuildPhase::linking, {issue(std::nullopt, std::nullopt, "bad thing")}, {}, {}, 65);
  EXPECT_EQ(one.summary, "1 compiler error. First: bad thing");
  EXPECT_EQ(one.code, BuildErrorCode::compileError);
  // The caller said linking, but compiler errors place the failure in the building phase.
  EXPECT_EQ(one.phase, BuildPhase::building);
  EXPECT_FALSE(one.suggestion);
  std::vector<tw::CompilerIssue> two{issue("/src/A.swift", 3, "cannot find 'x' in scope"), issue("/b", 1, "y")};
  auto e = makeBuildFailure(BuildPhase::building, two, {"tool said no"}, {}, 65);
  EXPECT_EQ(e.summary, "2 compiler errors. First: A.swift:3: cannot find 'x' in scope");
  EXPECT_EQ(e.compilerErrors, two);
  auto fileOnly = makeBuildFailure(BuildPhase::building, {issue("/src/B.swift", std::nullopt, "m")}, {}, {}, 65);
  // Without a line only the file name stands before the message, and without a file, as in the
  // first case, the message stands alone.
  EXPECT_EQ(fileOnly.summary, "1 compiler error. First: B.swift: m");
}

TEST(MakeBuildFailure, FallbackSummaries) {
  struct Case {
    std::vector<std::string> generic;
    std::vector<std::string> recent;
    std::string summary;
  };
  // The first row takes the first generic error and ignores the recent lines. In the second, the
  // search runs from the end past "done" to "newest error line". An upper-case ERROR line can feed
  // a hint, but it is no summary, so the third row falls through to the exit code.
  const std::vector<Case> cases{
      {{"first tool error", "second"}, {"an error line"}, "first tool error"},
      {{}, {"old error line", "ERROR only shouting", "newest error line", "done"}, "newest error line"},
      {{}, {"ERROR only shouting"}, "xcodebuild exited with code 65."},
      {{}, {}, "xcodebuild exited with code 65."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    auto e = makeBuildFailure(BuildPhase::linking, {}, c.generic, c.recent, 65);
    EXPECT_EQ(e.code, BuildErrorCode::buildFailed);
    // Unlike a failure with compiler errors, the fallback keeps the phase it was given.
    EXPECT_EQ(e.phase, BuildPhase::linking);
    EXPECT_EQ(e.summary, c.summary);
    EXPECT_EQ(e.suggestion, "Open the build log on the Mac for details.");
    EXPECT_TRUE(e.compilerErrors.empty());
  }
  EXPECT_EQ(makeBuildFailure(BuildPhase::building, {}, {}, {}, -9).summary, "xcodebuild exited with code -9.");
}

TEST(ParseSourceURL, Cases) {
  struct Case {
    std::string text;
    std::optional<SourceLocation> expected;
  };
  const std::vector<Case> cases{
      {"file:///Users/dev/App/A.swift#EndingColumnNumber=20&EndingLineNumber=11&StartingColumnNumber=9&"
       "StartingLineNumber=11&Timestamp=7.3e8",
       SourceLocation{"/Users/dev/App/A.swift", 12, 10}},
      {"file:///src/A.swift#StartingLineNumber=0", SourceLocation{"/src/A.swift", 1, std::nullopt}},
      {"file:///src/A.swift", SourceLocation{"/src/A.swift", std::nullopt, std::nullopt}},
      {"file:///My%20Project/A%C3%A9.swift#StartingLineNumber=4&&StartingLineNumber=x&=3&StartingColumnNumber=",
       SourceLocation{"/My Project/A\u00E9.swift", 5, std::nullopt}},
      {"file:///a#StartingLineNumber=1&StartingLineNumber=7", SourceLocation{"/a", 8, std::nullopt}},
      {"file:///a#StartingLineNumber=9223372036854775807", SourceLocation{"/a", std::nullopt, std::nullopt}},
      {"https://example.com/A.swift#StartingLineNumber=1", std::nullopt},
      {"/src/A.swift", std::nullopt},
      {"FILE:///src/A.swift", std::nullopt},
      {"file:///bad%zzpath", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseSourceURL(c.text), c.expected);
  }
}

TEST(ParseBuildResults, Cases) {
  auto r = parseBuildResults(R"({
    "warningCount": 2, "errorCount": 3,
    "errors": [
      {"issueType": "Swift Compiler Error", "message": "cannot find 'x' in scope",
       "targetName": "App", "sourceURL": "file:///src/A.swift#StartingLineNumber=11&StartingColumnNumber=8"},
      {"issueType": "Error", "message": "No profiles for 'com.example.App' were found"},
      {"sourceURL": "https://example.com/x"}
    ]})");
  ASSERT_TRUE(r);
  // Just the entry with a usable file URL becomes an issue. The other two end up in messages, and
  // the one that has no message text is listed as "Unknown error".
  ASSERT_EQ(r->issues.size(), 1u);
  EXPECT_EQ(r->issues[0].file, "/src/A.swift");
  EXPECT_EQ(r->issues[0].line, 12);
  EXPECT_EQ(r->issues[0].column, 9);
  EXPECT_EQ(r->issues[0].message, "cannot find 'x' in scope");
  EXPECT_EQ(r->issues[0].issueType, "Swift Compiler Error");
  EXPECT_EQ(r->issues[0].severity, tw::CompilerIssue::Severity::error);
  EXPECT_EQ(r->messages, (std::vector<std::string>{"No profiles for 'com.example.App' were found", "Unknown error"}));
  EXPECT_EQ(r->warningCount, 2);

  struct Case {
    std::string json;
    bool parses;
    std::size_t messages = 0;
    std::int64_t warnings = 0;
  };
  // The top level must be an object, or nothing is returned. Inside it a member of the wrong type
  // counts as absent: the string "2" gives 0 warnings, whereas the number 4.0 is accepted as 4. An
  // entry whose message is no string still yields one message.
  const std::vector<Case> cases{
      {"[]", false},
      {"not json", false},
      {"", false},
      {"{}", true},
      {R"({"errors": "none", "warningCount": "2"})", true},
      {R"({"errors": [{"message": "a"}, 3]})", true},  // not an array of objects: no entries
      {R"({"errors": [{"message": 7}], "warningCount": 4.0})", true, 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto p = parseBuildResults(c.json);
    ASSERT_EQ(p.has_value(), c.parses);
    if (!p) continue;
    EXPECT_TRUE(p->issues.empty());
    EXPECT_EQ(p->messages.size(), c.messages);
    EXPECT_EQ(p->warningCount, c.warnings);
  }
}

TEST(RemovingDuplicates, KeepsFirstOccurrences) {
  // The input order is kept, so b stays ahead of a; removing duplicates by sorting would give a,
  // b, c.
  EXPECT_EQ(removingDuplicates({"b", "a", "b", "c", "a"}), (std::vector<std::string>{"b", "a", "c"}));
}

}  // namespace
}  // namespace lark

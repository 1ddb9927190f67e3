/*
 * Feeds xcodebuild output line by line to XcodebuildOutputParser and checks the state it builds
 * up: phase, detail text, counts, errors and outcome. A table of single lines, each given to a
 * fresh parser after optional setup lines, covers the forms a line can take. Separate tests cover
 * error locations, repeated issues, the clipping of long details, and the helpers for tokens and
 * integers. Generated runs then check that the rules hold together. Order matters, as a line is
 * judged against the state that earlier lines left.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "TidewellKit/Support/UnicodeText.hpp"
#include "LarkspireServer/Builds/XcodebuildOutputParser.hpp"
#include "tests/support/XcodebuildOutputGenerator.hpp"

namespace lark {
namespace {

using tw::BuildPhase;
using Gen = larktest::XcodebuildOutputGenerator;
using Outcome = XcodebuildOutputParser::Outcome;

// The detail of a parser that has not yet shown anything. Rows whose line is ignored expect it
// unchanged.
constexpr std::string_view kStart = "Starting xcodebuild\u2026";

// One line fed to a parser that first saw `setup`; what it must look like afterwards.
struct LineCase {
  std::string name;
  // Fed first, with the return values ignored. Used where the result depends on earlier lines,
  // such as a repeat or a change of phase.
  std::vector<std::string> setup;
  std::string line;
  // What consume returns for the line: true when phase or detail changed. New counts, errors or an
  // outcome alone give false, as when a second architecture of A.swift raises the tasks to 2 but
  // shows the same text.
  bool returns;
  // Can go back as well as forward: LinkStoryboards after Ld returns from linking to building.
  BuildPhase phase;
  // Keeps the earlier text when a line brings none of its own. Touch during package resolution
  // moves the phase to building but leaves the resolution text in place.
  std::string detail;
  // Compile, link and sign lines count even without a target; other tasks need the target marker.
  // Touch alone gives 0, Touch with a target 1, and build preparation lines stay at 0 even with
  // one.
  std::int64_t tasks = 0;
  // Distinct source files, not compile tasks: A.swift for arm64 and x86_64 makes 2 tasks and 1
  // file. A compile line that names no source adds a task but no file.
  std::int64_t files = 0;
  // Warnings with a source location. One from a tool, such as "ld: warning: ...", is dropped.
  std::int64_t warnings = 0;
  // Messages of errors without a source location, trimmed and without the tool's name. A blank
  // message adds nothing.
  std::vector<std::string> genericErrors = {};
  // Number of errors with a source location; the same error at the same place counts once.
  std::size_t errors = 0;
  // Empty until a result banner is seen; a later banner replaces an earlier one.
  std::optional<Outcome> outcome = std::nullopt;
};

// Needed because a string_view does not turn into a std::string by itself.
std::string s(std::string_view v) { return std::string(v); }

// The rows also pin down which rule wins when several could match. Diagnostics come before tasks,
// so "CodeSign: error: no identity" is an error and not a signing step, and an error marker beats
// a warning marker further left in the line.
std::vector<LineCase> lineCases() {
  const std::string resolving = "Resolve Package Graph";
  // Fields left out at the end of a row expect zero, no errors and no outcome, so most rows stop
  // at the last value that matters. Indented lines are ignored even when they hold a command, and
  // that includes an indent by tab or no-break space.
  return {
      {"Empty", {}, "", false, BuildPhase::building, s(kStart)},
      {"Blanks", {}, "     ", false, BuildPhase::building, s(kStart)},
      {"IndentedCommand", {}, "    cd /Users/dev/App", false, BuildPhase::building, s(kStart)},
      {"TabIndented", {}, "\tSwiftCompile normal arm64 /a.swift", false, BuildPhase::building, s(kStart)},
      {"NoBreakSpaceIndent", {}, "\u00A0Ld x (in target 'App')", false, BuildPhase::building, s(kStart)},
      {"Succeeded",
       {},
       "** BUILD SUCCEEDED **",
       false,
       BuildPhase::building,
       s(kStart),
       0,
       0,
       0,
       {},
       0,
       Outcome::succeeded},
      {"FailedWithMoreStars",
       {},
       "** BUILD FAILED ** **",
       false,
       BuildPhase::building,
       s(kStart),
       0,
       0,
       0,
       {},
       0,
       Outcome::failed},
      {"Interrupted",
       {},
       "** BUILD INTERRUPTED **",
       false,
       BuildPhase::building,
       s(kStart),
       0,
       0,
       0,
       {},
       0,
       Outcome::interrupted},
      {"LaterBannerReplaces",
       {"** BUILD SUCCEEDED **"},
       "** BUILD FAILED **",
       false,
       BuildPhase::building,
       s(kStart),
       0,
       0,
       0,
       {},
       0,
       Outcome::failed},
      {"BannerWithCombiningMarkIsNoBanner", {}, "** BUILD FAILED\u0301 **", false, BuildPhase::building, s(kStart)},
      // Package resolution.
      {"ResolveGraph", {}, resolving, true, BuildPhase::resolvingPackages, resolving},
      {"FetchingFrom",
       {},
       "Fetching from https://github.com/a/b.git",
       true,
       BuildPhase::resolvingPackages,
       "Fetching from https://github.com/a/b.git"},
      {"Cloning",
       {},
       "Cloning local copy of package 'b'",
       true,
       BuildPhase::resolvingPackages,
       "Cloning local copy of package 'b'"},
      {"CheckingOut",
       {},
       "Checking out 1.2.0 of package 'b'",
       true,
       BuildPhase::resolvingPackages,
       "Checking out 1.2.0 of package 'b'"},
      {"UpdatingHttps",
       {},
       "Updating https://github.com/a/b",
       true,
       BuildPhase::resolvingPackages,
       "Updating https://github.com/a/b"},
      {"ResolvedPackages",
       {},
       "Resolved source packages:",
       true,
       BuildPhase::resolvingPackages,
       "Resolved source packages:"},
      {"SameResolutionLineAgain", {resolving}, resolving, false, BuildPhase::resolvingPackages, resolving},
      // Build preparation.
      {"PreparationWhileBuilding", {}, "CreateBuildDescription", false, BuildPhase::building, s(kStart)},
      {"PreparationAfterResolution",
       {resolving},
       "ComputeTargetDependencyGraph",
       true,
       BuildPhase::building,
       "Preparing build\u2026"},
      {"SignatureAfterResolution",
       {resolving},
       "Build description signature: 6c2c",
       true,
       BuildPhase::building,
       "Preparing build\u2026"},
      {"PreparationIsNoTaskLine",
       {},
       "CreateBuildRequest (in target 'App' from project 'App')",
       false,
       BuildPhase::building,
       s(kStart)},
      // Compile, link, sign.
      {"SwiftCompile",
       {},
       Gen::swiftCompile("App", "A.swift"),
       true,
       BuildPhase::building,
       "Compiling A.swift (App)",
       1,
       1},
      {"SameFileOtherArchitecture",
       {Gen::swiftCompile("App", "A.swift", "arm64")},
       Gen::swiftCompile("App", "A.swift", "x86_64"),
       false,
       BuildPhase::building,
       "Compiling A.swift (App)",
       2,
       1},
      {"BatchCompileTakesLastSource",
       {},
       Gen::swiftCompileBatch("App", "A.swift", "B.swift"),
       true,
       BuildPhase::building,
       "Compiling B.swift (App)",
       1,
       1},
      {"CompileCObjectiveC",
       {},
       Gen::compileC("App", "Legacy.m"),
       true,
       BuildPhase::building,
       "Compiling Legacy.m (App)",
       1,
       1},
      {"CompileUpperCaseExtension",
       {},
       "CompileC /o/x.o /src/Main.CPP normal arm64",
       true,
       BuildPhase::building,
       "Compiling Main.CPP",
       1,
       1},
      {"CompileWithoutSourceWithTarget",
       {},
       "CompileSwiftSources normal arm64 (in target 'Kit' from project 'App')",
       true,
       BuildPhase::building,
       "Compiling Kit\u2026",
       1},
      {"CompileWithoutSourceOrTarget", {}, "CompileSwift normal arm64", true, BuildPhase::building, "Compiling\u2026", 1},
      {"EscapedSpaceInSourcePath",
       {},
       "SwiftCompile normal arm64 /My\\ Project/A\\ B.swift (in target 'App')",
       true,
       BuildPhase::building,
       "Compiling A B.swift (App)",
       1,
       1},
      {"Link",
       {},
       "Ld /build/App.app/App normal (in target 'App' from project 'App')",
       true,
       BuildPhase::linking,
       "Linking App",
       1},
      {"LinkTargetWithoutProject",
       {},
       "Libtool /build/libKit.a normal (in target 'Kit')",
       true,
       BuildPhase::linking,
       "Linking Kit",
       1},
      {"LinkWithoutTarget",
       {},
       "CreateUniversalBinary /build/App normal arm64 x86_64",
       true,
       BuildPhase::linking,
       "Linking",
       1},
      {"CodeSignWithTarget", {}, Gen::codeSign("App"), true, BuildPhase::signing, "Signing App.app", 1},
      {"CodeSignWithoutTarget", {}, "CodeSign /build/App.app", true, BuildPhase::signing, "Signing App.app", 1},
      {"CodeSignWithoutPath",
       {},
       "CodeSign App.app (in target 'App' from project 'App')",
       true,
       BuildPhase::signing,
       "Signing App",
       1},
      {"CodeSignWithNothing", {}, "CodeSign", true, BuildPhase::signing, "Signing ", 1},
      // Quiet tasks.
      {"TouchWithoutTargetIsIgnored", {}, "Touch /build/App.app", false, BuildPhase::building, s(kStart)},
      {"TouchWithTarget", {}, Gen::quiet("Touch", "App"), false, BuildPhase::building, s(kStart), 1},
      {"TouchDuringResolution", {resolving}, Gen::quiet("Touch", "App"), true, BuildPhase::building, resolving, 1},
      {"TouchWhileLinkingKeepsPhase",
       {"Ld /b/App normal (in target 'App')"},
       Gen::quiet("Touch", "App"),
       false,
       BuildPhase::linking,
       "Linking App",
       2},
      {"Validate", {}, Gen::quiet("Validate", "App"), true, BuildPhase::building, "Validating App", 1},
      // Other named tasks.
      {"Script",
       {},
       Gen::script("App", "Run SwiftLint"),
       true,
       BuildPhase::building,
       "Running script \u2018Run SwiftLint\u2019 (App)",
       1},
      {"ScriptWithoutSecondToken",
       {},
       "PhaseScriptExecution (in target 'App')",
       true,
       BuildPhase::building,
       "Running script \u2018(in\u2019 (App)",
       1},
      {"AssetCatalog", {}, Gen::assetCatalog("App"), true, BuildPhase::building, "Compiling asset catalog (App)", 1},
      {"AssetCatalogVariant",
       {},
       "CompileAssetCatalogVariant thinned /x (in target 'App')",
       true,
       BuildPhase::building,
       "Compiling asset catalog (App)",
       1},
      {"Storyboard", {}, Gen::storyboard("App"), true, BuildPhase::building, "Compiling interface files (App)", 1},
      {"LinkStoryboards",
       {"Ld /b/App normal (in target 'App')"},
       "LinkStoryboards (in target 'App' from project 'App')",
       true,
       BuildPhase::building,
       "Compiling interface files (App)",
       2},
      {"InfoPlist", {}, Gen::infoPlist("App"), true, BuildPhase::building, "Processing Info.plist (App)", 1},
      {"EmitModule", {}, Gen::emitModule("Kit"), true, BuildPhase::building, "Emitting Swift module (Kit)", 1},
      {"OtherTaskWithTarget",
       {},
       "SwiftDriver App normal arm64 (in target 'App' from project 'App')",
       true,
       BuildPhase::building,
       "Building App",
       1},
      {"OtherLineWithoutTarget", {}, "GatherProvisioningInputs", false, BuildPhase::building, s(kStart)},
      {"TargetMarkerWithoutEnd", {}, "SwiftDriver App (in target 'App", false, BuildPhase::building, s(kStart)},
      {"LowerCaseStartIsIgnored",
       {},
       "note: Building targets in dependency order",
       false,
       BuildPhase::building,
       s(kStart)},
      {"AccentedCapitalIsNoTask", {}, "A\u0301b (in target 'App')", false, BuildPhase::building, s(kStart)},
      // Diagnostics.
      {"LocatedError",
       {},
       "/src/A.swift:12:5: error: cannot find 'x' in scope",
       false,
       BuildPhase::building,
       s(kStart),
       0,
       0,
       0,
       {},
       1},
      {"SameErrorAgain",
       {"/src/A.swift:12:5: error: cannot find 'x' in scope"},
       "/src/A.swift:12:5: error: cannot find 'x' in scope",
       false,
       BuildPhase::building,
       s(kStart),
       0,
       0,
       0,
       {},
       1},
      {"LocatedWarning", {}, Gen::warning("App", "A.swift", 3, 1), false, BuildPhase::building, s(kStart), 0, 0, 1},
      {"ToolWarningIsDropped",
       {},
       "ld: warning: directory not found for option '-F/x'",
       false,
       BuildPhase::building,
       s(kStart)},
      {"ToolError",
       {},
       "clang: error: linker command failed with exit code 1",
       false,
       BuildPhase::building,
       s(kStart),
       0,
       0,
       0,
       {"linker command failed with exit code 1"}},
      {"ErrorPrefix",
       {},
       "error: Signing for \"App\" requires a development team.",
       false,
       BuildPhase::building,
       s(kStart),
       0,
       0,
       0,
       {"Signing for \"App\" requires a development team."}},
      {"ErrorPrefixBlankMessage", {}, "error:  \t ", false, BuildPhase::building, s(kStart)},
      {"ToolErrorTrimmed",
       {},
       "ld: error: \u2003 undefined symbol _main\t ",
       false,
       BuildPhase::building,
       s(kStart),
       0,
       0,
       0,
       {"undefined symbol _main"}},
      {"ErrorBeatsEarlierWarningMarker",
       {},
       "tool: warning: x: error: y",
       false,
       BuildPhase::building,
       s(kStart),
       0,
       0,
       0,
       {"y"}},
      {"DiagnosticBeforeTaskRules",
       {},
       "CodeSign: error: no identity",
       false,
       BuildPhase::building,
       s(kStart),
       0,
       0,
       0,
       {"no identity"}},
  };
}

// Makes each row a test of its own, so one failing form does not hide the others.
class ParserLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ParserLineTest, Line) {
  const auto& c = GetParam();
  XcodebuildOutputParser p;
  // Goes into the same parser as the line under test, so its counts are part of the expected
  // values: TouchWhileLinkingKeepsPhase expects 2 tasks, one from the setup.
  for (const auto& l : c.setup) p.consume(l);
  // Must come before the checks below, as this call is what changes the state they read.
  EXPECT_EQ(p.consume(c.line), c.returns);
  EXPECT_EQ(p.phase(), c.phase);
  EXPECT_EQ(p.detail(), c.detail);
  EXPECT_EQ(p.taskCount(), c.tasks);
  EXPECT_EQ(p.compiledFileCount(), c.files);
  EXPECT_EQ(p.warningCount(), c.warnings);
  EXPECT_EQ(p.genericErrors(), c.genericErrors);
  EXPECT_EQ(p.errors().size(), c.errors);
  EXPECT_EQ(p.outcome(), c.outcome);
}

// The row's name becomes part of the test's name, so it must be unique and free of blanks and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Forms, ParserLineTest, ::testing::ValuesIn(lineCases()),
                         [](const auto& info) { return info.param.name; });

// The parser starts in building, not in package resolution. That is why a preparation line on a
// fresh parser changes nothing.
TEST(XcodebuildOutputParser, FreshParser) {
  XcodebuildOutputParser p;
  EXPECT_EQ(p.phase(), BuildPhase::building);
  EXPECT_EQ(p.detail(), kStart);
  EXPECT_EQ(p.taskCount(), 0);
  EXPECT_TRUE(p.errors().empty());
  EXPECT_TRUE(p.genericErrors().empty());
  EXPECT_FALSE(p.outcome());
  EXPECT_TRUE(p.compiledFiles().empty());
  EXPECT_TRUE(p.seenIssues().empty());
}

// How the text before ": error:" is split up. An empty line or column means that the location had
// no such number.
struct LocationCase {
  std::string location;
  std::optional<std::string> file;
  std::optional<std::int64_t> line;
  std::optional<std::int64_t> column;
};

TEST(XcodebuildOutputParser, ErrorLocations) {
  const std::vector<LocationCase> cases{
      {"/src/A.swift:12:5", "/src/A.swift", 12, 5},
      {"/src/A.swift:7", "/src/A.swift", 7, std::nullopt},
      {"/src/A:b.swift", "/src/A:b.swift", std::nullopt, std::nullopt},
      {"/src/A.swift", "/src/A.swift", std::nullopt, std::nullopt},
      {"/src/A.swift:x:5", "/src/A.swift:x", 5, std::nullopt},
      {"/src/A.swift::", "/src/A.swift::", std::nullopt, std::nullopt},
      {"/src/A.swift:+3:-4", "/src/A.swift", 3, -4},
      {"/src/A.swift:99999999999999999999:1", "/src/A.swift:99999999999999999999", 1, std::nullopt},
      {"/a:1:2:3", "/a:1", 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    // A new parser for each location, so the one error found below belongs to this case.
    XcodebuildOutputParser p;
    p.consume(c.location + ": error: message text ");
    // Stops here if nothing was parsed, as the next line takes the first error.
    ASSERT_EQ(p.errors().size(), 1u);
    const auto& e = p.errors()[0];
    EXPECT_EQ(e.severity, tw::CompilerIssue::Severity::error);
    EXPECT_EQ(e.file, c.file);
    EXPECT_EQ(e.line, c.line);
    EXPECT_EQ(e.column, c.column);
    EXPECT_EQ(e.message, "message text ");  // compiler messages are not trimmed
    EXPECT_FALSE(e.issueType);
  }
}

// Errors are told apart by a key of place and message. Repeats are dropped and the rest stay in
// the order in which they were first seen.
TEST(XcodebuildOutputParser, IssueKeysKeepOrderAndSeparateKinds) {
  XcodebuildOutputParser p;
  p.consume("/b.swift:1:1: error: second");
  p.consume("/a.swift:1:1: error: first");
  p.consume("/b.swift:1:1: error: second");
  p.consume("/b.swift:2:1: error: second");  // another place: another error
  // This line and the next have no place, so both make the key "generic:second" and leave one
  // generic error. The located errors with the same text are not affected.
  p.consume("tool: error: second");
  p.consume("error: second");
  ASSERT_EQ(p.errors().size(), 3u);
  EXPECT_EQ(p.errors()[0].message, "second");
  EXPECT_EQ(p.errors()[1].message, "first");
  EXPECT_EQ(p.genericErrors(), std::vector<std::string>{"second"});
  // Three located keys and one generic key, from six lines.
  EXPECT_EQ(p.seenIssues().size(), 4u);
  EXPECT_TRUE(p.seenIssues().contains("/b.swift:1:1:second"));
  EXPECT_TRUE(p.seenIssues().contains("generic:second"));
  // A location without numbers counts as line 0 and column 0 in the key.
  p.consume("/c.swift: error: x");
  EXPECT_TRUE(p.seenIssues().contains("/c.swift:0:0:x"));
}

// The limit is 120 characters as a reader sees them, with the ellipsis counted in. Bytes and code
// points do not matter.
TEST(XcodebuildOutputParser, PackageResolutionDetailIsClippedInCharacters) {
  XcodebuildOutputParser p;
  // 34 characters of text and address and 166 letters make 200, well above the limit.
  std::string line = "Fetching from https://example.com/" + std::string(166, 'a');
  ASSERT_EQ(line.size(), 200u);
  EXPECT_TRUE(p.consume(line));
  // 119 characters are kept, and the ellipsis makes 120.
  EXPECT_EQ(p.detail(), line.substr(0, 119) + "\u2026");
  EXPECT_EQ(tw::unicode::characterCount(p.detail()), 120u);

  // Non-ASCII: 130 characters, some of several code points, clipped without splitting any.
  std::string wide = "Cloning ";
  // Each round adds two characters made of four code points, so 8 + 61 * 2 gives the 130 checked
  // next.
  for (int i = 0; i < 61; ++i) wide += "e\u0301\U0001F1E9\U0001F1EA";  // é (decomposed) and a flag
  ASSERT_EQ(tw::unicode::characterCount(wide), 130u);
  p.consume(wide);
  EXPECT_EQ(tw::unicode::characterCount(p.detail()), 120u);
  // The ellipsis takes 3 bytes in UTF-8. Without it, the detail must be an unchanged start of the
  // line.
  EXPECT_TRUE(wide.starts_with(p.detail().substr(0, p.detail().size() - 3)));
  // 8 + 111 characters kept: 55 pairs and one é, then the ellipsis.
  EXPECT_TRUE(p.detail().ends_with("\U0001F1E9\U0001F1EAe\u0301\u2026"));

  // 8 + 112 is exactly 120, the longest text that is not clipped.
  std::string exact = "Cloning " + std::string(112, 'b');
  p.consume(exact);
  EXPECT_EQ(p.detail(), exact);  // 120 characters stay whole
}

// Whatever a complete run holds, the parser stays within these four phases; it must not report one
// that belongs to another step of the build.
TEST(XcodebuildOutputParser, NothingMovesPastSigning) {
  XcodebuildOutputParser p;
  for (const auto& l : Gen(Gen::Options{.targets = 2, .filesPerTarget = 5}).run()) {
    p.consume(l);
    // Checked after each line, since a wrong phase in the middle could be gone again at the end.
    EXPECT_TRUE(p.phase() == BuildPhase::building || p.phase() == BuildPhase::resolvingPackages ||
                p.phase() == BuildPhase::linking || p.phase() == BuildPhase::signing);
  }
  EXPECT_EQ(p.outcome(), Outcome::succeeded);
}

TEST(XcodebuildOutputParser, GeneratedFailingRun) {
  // Asks for all kinds of output at once: packages, warnings, compiler errors, tool errors and a
  // failing end.
  Gen::Options o{.targets = 3,
                 .filesPerTarget = 20,
                 .packages = 2,
                 .warningsPerThousand = 1000,
                 .compilerErrors = 4,
                 .toolErrors = true,
                 .fails = true};
  auto lines = Gen(o).run();
  XcodebuildOutputParser p;
  // The parser keeps just its current phase, so the phases passed on the way have to be noted
  // while the lines go by.
  bool sawResolving = false, sawLinking = false, sawSigning = false;
  for (const auto& l : lines) {
    p.consume(l);
    sawResolving |= p.phase() == BuildPhase::resolvingPackages;
    sawLinking |= p.phase() == BuildPhase::linking;
    sawSigning |= p.phase() == BuildPhase::signing;
  }
  EXPECT_TRUE(sawResolving && sawLinking && sawSigning);
  EXPECT_EQ(p.outcome(), Outcome::failed);
  // The four compiler errors asked for, each kept as a separate one.
  EXPECT_EQ(p.errors().size(), 4u);
  EXPECT_EQ(p.genericErrors().size(), 2u);  // the signing error and the linker's
  // The exact number is left open; the test needs just some warnings to get through.
  EXPECT_GT(p.warningCount(), 0);
  // Per target of 20 files: 18 counted, since a batched compile names its last source file.
  EXPECT_EQ(p.compiledFileCount(), 54);
  // Linking, signing and other tasks count as tasks without adding a file.
  EXPECT_GT(p.taskCount(), p.compiledFileCount());
}

TEST(XcodebuildOutputParser, Tokenize) {
  using V = std::vector<std::string>;
  // Several blanks in a row, or one at the end, make no empty tokens.
  EXPECT_EQ(XcodebuildOutputParser::tokenize("a  b "), (V{"a", "b"}));
  // A backslash keeps the blank behind it in the token and is itself removed, so the script's name
  // stays whole.
  EXPECT_EQ(XcodebuildOutputParser::tokenize("PhaseScriptExecution Run\\ Script /x.sh"),
            (V{"PhaseScriptExecution", "Run Script", "/x.sh"}));
  EXPECT_EQ(XcodebuildOutputParser::tokenize("a\\\\b c\\"), (V{"a\\b", "c"}));
  EXPECT_EQ(XcodebuildOutputParser::tokenize(""), V{});
}

TEST(XcodebuildOutputParser, IntegerParsing) {
  EXPECT_EQ(XcodebuildOutputParser::parseInteger("42"), 42);
  EXPECT_EQ(XcodebuildOutputParser::parseInteger("+7"), 7);
  // The smallest value has no positive counterpart in 64 bits, so reading the digits first and
  // negating them afterwards would fail here.
  EXPECT_EQ(XcodebuildOutputParser::parseInteger("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(XcodebuildOutputParser::parseInteger("9223372036854775807"), INT64_MAX);
  // The whole text must be a number: a lone sign, a blank on either side or a fraction gives no
  // value. One above the largest value is refused rather than capped, and digits outside ASCII do
  // not count.
  for (auto bad : {"", "+", "-", "9223372036854775808", "1.5", " 1", "1 ", "١"})
    EXPECT_FALSE(XcodebuildOutputParser::parseInteger(bad)) << bad;
}

}  // namespace
}  // namespace lark

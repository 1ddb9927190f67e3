#include <gtest/gtest.h>

#include "LarkspireServer/Catalog/Project.hpp"
#include "LarkspireServer/Catalog/ProjectInspector.hpp"
#include "tests/LarkspireServer/Catalog/CatalogTestSupport.hpp"
#include "tests/support/StandinToolchain.hpp"
#include "tests/support/TestSupport.hpp"

using namespace lark;
using namespace catalogtest;
using larktest::TempDir;
namespace fs = std::filesystem;

// A location is a kind, a colon and a path. Here container: and group: paths are joined to the
// base and absolute: stands alone; dot segments are then removed, so group:../Lib/Lib.xcodeproj on
// /W gives /Lib/Lib.xcodeproj. An unsupported or missing kind, an empty path, or an extension
// other than lower-case .xcodeproj gives nullopt.
TEST(MemberProjectURL, ResolvesTheLocationKinds) {
  const fs::path base = "/W";
  struct Case {
    const char* location;
    std::optional<fs::path> member;
  } cases[] = {
      {"container:App.xcodeproj", fs::path("/W/App.xcodeproj")},
      {"group:../Lib/Lib.xcodeproj", fs::path("/Lib/Lib.xcodeproj")},
      {"group:./Sub/../Sub/Sub.xcodeproj", fs::path("/W/Sub/Sub.xcodeproj")},
      {"absolute:/X/Y.xcodeproj", fs::path("/X/Y.xcodeproj")},
      {"self:", std::nullopt},
      {"self:Inner.xcodeproj", std::nullopt},
      {"group:Sub/Notes.txt", std::nullopt},
      {"group:App.XCODEPROJ", std::nullopt},
      {"App.xcodeproj", std::nullopt},
      {"group:", std::nullopt},
      {":App.xcodeproj", std::nullopt},
      {"developer:App.xcodeproj", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ProjectInspector::memberProjectURL(c.location, base), c.member) << c.location;
}

TEST(WorkspaceMembers, NestedGroupsApplyTheirOwnLocation) {
  // Fixture: App.xcodeproj at the top, Kit.xcodeproj inside group:Kit inside container:Modules,
  // Shared.xcodeproj by container path inside that group, Pods.xcodeproj, and a README.
  auto workspace = fixtures() / "Workspace/App/App.xcworkspace";
  // Path equality compares the written elements, not the files they lead to, so the expected
  // folder needs the same standardized form as the results.
  auto folder = standardizedFileURL(fixtures() / "Workspace/App");
  auto members = ProjectInspector::workspaceMemberProjects(workspace);
  EXPECT_EQ(members, (std::vector<fs::path>{folder / "App.xcodeproj", folder / "Modules/Kit/Kit.xcodeproj",
                                            folder / "Shared/Shared.xcodeproj", folder / "Pods/Pods.xcodeproj"}));
  // Guards the fixture: the comparison above looks at paths only and would hold even if the
  // bundles were not on disk.
  for (const auto& m : members) EXPECT_TRUE(fs::is_directory(m)) << m;
}

TEST(WorkspaceMembers, DocumentOrderDuplicatesAndUnreadableContents) {
  TempDir dir;
  auto workspace = dir / "W.xcworkspace";
  // The group without a location keeps its parent's folder, so A becomes Libs/A/A.xcodeproj, while
  // the absolute group replaces the folder and B becomes /Elsewhere/B.xcodeproj. The FileRef
  // without a location adds nothing, and the repeated App.xcodeproj is listed twice.
  writeFile(workspace / "contents.xcworkspacedata", R"(<?xml version="1.0" encoding="UTF-8"?>
<Workspace version="1.0">
  <Group location="group:Libs" name="Libs">
    <Group name="No location of its own">
      <FileRef location="group:A/A.xcodeproj"/>
    </Group>
    <Group location="absolute:/Elsewhere">
      <FileRef location="group:B.xcodeproj"/>
    </Group>
  </Group>
  <FileRef location="absolute:/X/Y.xcodeproj"/>
  <FileRef location="container:App.xcodeproj"/>
  <FileRef location="container:App.xcodeproj"/>
  <FileRef/>
</Workspace>)");
  auto root = standardizedFileURL(dir.path());
  EXPECT_EQ(ProjectInspector::workspaceMemberProjects(workspace),
            (std::vector<fs::path>{root / "Libs/A/A.xcodeproj", "/Elsewhere/B.xcodeproj", "/X/Y.xcodeproj",
                                   root / "App.xcodeproj", root / "App.xcodeproj"}));

  // Truncated XML and a missing workspace both read as no members instead of throwing.
  writeFile(workspace / "contents.xcworkspacedata", "<Workspace><FileRef location=");
  EXPECT_TRUE(ProjectInspector::workspaceMemberProjects(workspace).empty());
  EXPECT_TRUE(ProjectInspector::workspaceMemberProjects(dir / "Missing.xcworkspace").empty());
}

// ---- listing through the stand-in xcrun, answering as each case says ----

namespace {

class ListingIntegration : public ::testing::Test {
 protected:
  // Must stay above runner, which is built from runtime.background(). Members are destroyed in
  // reverse order, so the runtime outlives the runner.
  tw::Runtime runtime{2};
  TempDir dir;
  larktest::StandinToolchain toolchain;
  ProcessRunner runner{runtime.background()};

  ProjectInspector::Settings xcrun(const std::string& out, const std::string& err, int status) {
    toolchain.setScenario(
        {{"responses",
          {{{"tool", "xcodebuild"},
            {"argsPrefix", {"-list", "-json"}},
            {"output", {{{"stream", "stdout"}, {"text", out}}, {{"stream", "stderr"}, {"text", err}}}},
            {"exit", status}}}}});
    // Clears the log so that commandLines() covers only the runs made after this call.
    toolchain.clearLog();
    return {.xcrun = toolchain.paths().xcrun, .timeout = std::chrono::seconds(10)};
  }

  // Catches only ProjectInspectionError, so another exception type escapes and fails the test. The
  // text for a normal return matches none of the expected messages.
  std::string failure(tw::Task<nlohmann::json> task) {
    try {
      larktest::runAsync(runtime.mainLoop(), std::move(task));
    } catch (const ProjectInspectionError& e) {
      return e.what();
    }
    return "(no failure)";
  }
};

}  // namespace

TEST_F(ListingIntegration, ListsWithTheToolsCommandLineAndFindsTheDocument) {
  // The JSON follows a line of plain text, so the listing has to find where the document starts
  // within stdout.
  auto settings = xcrun(
      "Command line invocation: xcodebuild -list\n{\"project\": {\"schemes\": [\"App\"], "
      "\"configurations\": [\"Debug\", \"Release\"]}}\n",
      "", 0);
  auto listing =
      larktest::runAsync(runtime.mainLoop(), ProjectInspector::inspectProject(runner, "/p/App.xcodeproj", settings));
  EXPECT_EQ(listing.schemes, std::vector<std::string>{"App"});
  EXPECT_EQ(listing.configurations, (std::vector<std::string>{"Debug", "Release"}));
  EXPECT_EQ(toolchain.commandLines(),
            std::vector<std::string>{"xcrun xcodebuild -list -json -project /p/App.xcodeproj"});
  EXPECT_EQ(toolchain.invocations().at(0).executable, settings.xcrun.string());
}

// A list counts as a whole: the 3 beside "A" empties schemes instead of leaving {"A"}, and a
// string in place of an array reads as empty. inspectProject takes nothing from a top-level
// workspace member.
TEST_F(ListingIntegration, MissingOrMistypedMembersReadAsEmpty) {
  struct Case {
    const char* document;
    std::vector<std::string> schemes, configurations;
  } cases[] = {
      {R"({"project": {"schemes": ["A"]}})", {"A"}, {}},
      {R"({"project": {"schemes": ["A", 3], "configurations": "Debug"}})", {}, {}},
      {R"({"workspace": {"schemes": ["A"]}})", {}, {}},
      {R"({"project": []})", {}, {}},
  };
  for (const auto& c : cases) {
    auto settings = xcrun(c.document, "", 0);
    auto listing =
        larktest::runAsync(runtime.mainLoop(), ProjectInspector::inspectProject(runner, "/p/A.xcodeproj", settings));
    EXPECT_EQ(listing.schemes, c.schemes) << c.document;
    EXPECT_EQ(listing.configurations, c.configurations) << c.document;
  }
}

// With a non-zero exit, the text comes from the first stderr line holding an error, with
// "xcodebuild: error: " cut out wherever it stands; without such a line it names the exit code,
// even if stdout held a document. With exit 0 and no readable document, it quotes the first 200
// characters of stdout.
TEST_F(ListingIntegration, ErrorTexts) {
  struct Case {
    std::string out, err;
    int status;
    std::string text;
  } cases[] = {
      {"", "", 1, "xcodebuild -list failed (exit code 1)."},
      {"{\"project\": {}}", "warning: something\n", 1, "xcodebuild -list failed (exit code 1)."},
      {"", "\n2026-01-01 note\nxcodebuild: error: 'App.xcodeproj' does not exist.\nerror: second\n", 66,
       "'App.xcodeproj' does not exist."},
      {"", "warning: first\nSomething error: inside xcodebuild: error: twice\n", 65, "Something error: inside twice"},
      {"", "", 0, "Unexpected xcodebuild output: "},
      {"no document here", "", 0, "Unexpected xcodebuild output: no document here"},
      {"[1, 2] {\"broken\": ", "", 0, "Unexpected xcodebuild output: [1, 2] {\"broken\": "},
      {std::string(300, 'x') + "{", "", 0, "Unexpected xcodebuild output: " + std::string(200, 'x')},
      // Two hundred characters, not bytes: each "é" written as e + combining accent is one.
      {[] {
         std::string s;
         // Each pair takes three bytes, so 750 bytes go in and 600 are kept. A cut at 200 bytes
         // would keep 66 pairs and split the next one.
         for (int i = 0; i < 250; ++i) s += "e\xCC\x81";
         return s;
       }(),
       "", 0,
       [] {
         std::string s = "Unexpected xcodebuild output: ";
         for (int i = 0; i < 200; ++i) s += "e\xCC\x81";
         return s;
       }()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        failure(ProjectInspector::listJSON(runner, {"-project", "/p/A.xcodeproj"}, xcrun(c.out, c.err, c.status))),
        c.text)
        << c.err << c.out;
}

TEST_F(ListingIntegration, ABundleThatIsGoneFailsWithoutRunningAnything) {
  auto settings = xcrun("{}", "", 0);
  Project gone{.id = tw::Uuid::random(), .path = (dir / "Gone.xcodeproj").string(), .displayName = "Gone"};
  try {
    larktest::runAsync(runtime.mainLoop(), ProjectInspector::inspect(runner, gone, settings));
    ADD_FAILURE() << "no failure";
  } catch (const ProjectInspectionError& e) {
    EXPECT_EQ(e.kind(), ProjectInspectionError::Case::xcodebuildFailed);
    EXPECT_EQ(std::string(e.what()), "The file no longer exists at " + gone.path + ".");
  }
  EXPECT_TRUE(toolchain.commandLines().empty());
}

TEST_F(ListingIntegration, LaunchFailuresAndTimeOutsAreTheRunnersErrors) {
  // The path is an existing folder, so inspect() gets past the check for a missing bundle and
  // reaches the runner.
  Project p{.id = tw::Uuid::random(), .path = dir.path().string(), .displayName = "P"};
  ProjectInspector::Settings missing{.xcrun = dir / "no-such-xcrun", .timeout = std::chrono::seconds(5)};
  EXPECT_THROW(larktest::runAsync(runtime.mainLoop(), ProjectInspector::inspect(runner, p, missing)),
               ProcessRunnerError);

  toolchain.setScenario({{"responses", {{{"tool", "xcodebuild"}, {"hang", true}}}}});
  ProjectInspector::Settings slow{.xcrun = toolchain.paths().xcrun, .timeout = std::chrono::milliseconds(300)};
  try {
    larktest::runAsync(runtime.mainLoop(), ProjectInspector::inspect(runner, p, slow));
    ADD_FAILURE() << "no failure";
  } catch (const ProcessRunnerError& e) {
    EXPECT_EQ(e.kind(), ProcessRunnerError::Case::timedOut);
  }
}

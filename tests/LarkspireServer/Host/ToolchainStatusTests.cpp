#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "LarkspireServer/Host/ToolchainStatus.hpp"
#include "tests/support/StandinToolchain.hpp"
#include "tests/support/TestSupport.hpp"

using namespace std::chrono_literals;
using lark::ToolchainStatus;
using nlohmann::json;

namespace {

const std::string xcodeDir = "/Applications/Xcode.app/Contents/Developer";
const std::string noDeveloperDirectory =
    "No developer directory is configured. Install Xcode from the App Store, then run: sudo xcode-select -s "
    "/Applications/Xcode.app";
const std::string licenseProblem =
    "The Xcode license has not been accepted. Open Xcode once or run: sudo xcodebuild -license accept";
const std::string firstLaunchProblem =
    "Xcode needs to finish installing components. Open Xcode once or run: sudo xcodebuild -runFirstLaunch";

// In the order the check runs them. The tests compare the whole vector, so a reordered, repeated
// or skipped command fails them.
const std::vector<std::string> allCommands = {
    "xcode-select -p",           "xcrun --find xcodebuild",   "xcrun --find devicectl",
    "xcrun --find xcresulttool", "xcrun xcodebuild -version", "xcrun xcodebuild -checkFirstLaunchStatus",
};

// io comes before runner because the runner is built from its executor.
class ToolchainStatusIntegration : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  lark::ProcessRunner runner{io.get_executor()};
  larktest::StandinToolchain toolchain;

  // Generous for the stand-ins' start-up on a busy machine; tests of a hang shorten them.
  lark::ToolchainTimeouts timeouts{.lookup = 5s, .xcodebuild = 5s};

  // Reads timeouts at the time of the call, so a test must shorten them before calling. The 20 s
  // limit bounds the whole run, separately from the limits on single commands.
  ToolchainStatus check() {
    return larktest::runAsync(io, ToolchainStatus::check(runner, toolchain.paths(), timeouts), 20s);
  }
};

}  // namespace

TEST_F(ToolchainStatusIntegration, AUsableToolchainHasNoProblemsAndRunsEveryCommandOnce) {
  auto status = check();
  EXPECT_EQ(status, (ToolchainStatus{xcodeDir, "Xcode 15.4 Build version 15F31d", {}}));
  EXPECT_EQ(toolchain.commandLines(), allCommands);
  // The command lines alone do not show which binary was started: the first must be the configured
  // xcode-select path and the other five the configured xcrun path.
  auto invocations = toolchain.invocations();
  ASSERT_EQ(invocations.size(), 6u);
  EXPECT_EQ(invocations[0].executable, toolchain.paths().xcodeSelect.string());
  for (std::size_t i = 1; i < invocations.size(); ++i)
    EXPECT_EQ(invocations[i].executable, toolchain.paths().xcrun.string());
}

// The path itself is still reported, but the version stays empty because no command after
// xcode-select -p runs.
TEST_F(ToolchainStatusIntegration, CommandLineToolsStopTheCheck) {
  toolchain.set("developerDir", "/Library/Developer/CommandLineTools");
  EXPECT_EQ(check(), (ToolchainStatus{"/Library/Developer/CommandLineTools",
                                      std::nullopt,
                                      {"xcode-select points to the Command Line Tools "
                                       "(/Library/Developer/CommandLineTools). iOS builds need the full Xcode. Run: "
                                       "sudo xcode-select -s /Applications/Xcode.app"}}));
  EXPECT_EQ(toolchain.commandLines(), std::vector<std::string>{"xcode-select -p"});
}

// Three different failures give one result: exit code 2 with an error text, exit code 0 with no
// output, and a command that never ends.
TEST_F(ToolchainStatusIntegration, NoDeveloperDirectoryWhenXcodeSelectFailsPrintsNothingOrHangs) {
  const json cases[] = {
      {{"tool", "xcode-select"},
       {"args", {"-p"}},
       {"stderr", "xcode-select: error: unable to get active developer directory\n"},
       {"exit", 2}},
      {{"tool", "xcode-select"}, {"args", {"-p"}}, {"exit", 0}},
      {{"tool", "xcode-select"}, {"args", {"-p"}}, {"hang", true}},
  };
  // Only the hanging case needs this; it then ends after about 300 ms instead of 5 s.
  timeouts.lookup = 300ms;
  for (const auto& response : cases) {
    toolchain.setScenario({{"responses", {response}}});
    // The log grows over the rounds, so without this the second case would see two xcode-select
    // lines.
    toolchain.clearLog();
    EXPECT_EQ(check(), (ToolchainStatus{std::nullopt, std::nullopt, {noDeveloperDirectory}})) << response.dump();
    EXPECT_EQ(toolchain.commandLines(), std::vector<std::string>{"xcode-select -p"});
  }
}

// Problems come in the order of the lookups, with the first-launch problem after them. In the
// third case two tools are missing but three problems appear. The failed version command adds none
// of its own.
TEST_F(ToolchainStatusIntegration, AMissingToolIsNamedAndTheLaterStepsStillRun) {
  struct Case {
    std::vector<std::string> missing;
    std::vector<std::string> problems;
  } cases[] = {
      {{"devicectl"},
       {"devicectl was not found in " + xcodeDir + ". devicectl ships with Xcode 15 or later; update Xcode."}},
      {{"xcresulttool"}, {"xcresulttool was not found in " + xcodeDir + "."}},
      // Without xcodebuild its own first-launch check fails too.
      {{"xcodebuild", "xcresulttool"},
       {"xcodebuild was not found in " + xcodeDir + ".", "xcresulttool was not found in " + xcodeDir + ".",
        firstLaunchProblem}},
  };
  for (const auto& c : cases) {
    toolchain.setScenario({{"missingTools", c.missing}});
    toolchain.clearLog();
    auto status = check();
    EXPECT_EQ(status.problems, c.problems);
    EXPECT_EQ(toolchain.commandLines(), allCommands);
  }
}

// The match ignores case and looks at both output streams. A failure that does not mention the
// license leaves the version empty without adding a problem.
TEST_F(ToolchainStatusIntegration, ALicenseMessageOnEitherStreamIsAProblem) {
  struct Case {
    json response;
    bool licenseProblem;
  } cases[] = {
      {{{"stderr", "You have not agreed to the Xcode license agreements.\n"}, {"exit", 69}}, true},
      {{{"stdout", "Agreeing to the Xcode/iOS LiCeNsE requires admin privileges.\n"}, {"exit", 69}}, true},
      {{{"stderr", "xcodebuild: error: something else broke\n"}, {"exit", 1}}, false},
  };
  // Taken by copy, since each round completes the response with the tool and arguments it answers.
  for (auto c : cases) {
    c.response["tool"] = "xcodebuild";
    c.response["args"] = {"-version"};
    toolchain.setScenario({{"responses", {c.response}}});
    auto status = check();
    EXPECT_EQ(status.xcodeVersion, std::nullopt);
    EXPECT_EQ(status.problems, c.licenseProblem ? std::vector<std::string>{licenseProblem} : std::vector<std::string>{})
        << c.response.dump();
  }
}

// Four lines, two of them empty, become two parts joined by one space, with no trailing space.
TEST_F(ToolchainStatusIntegration, VersionLinesAreJoinedWithoutEmptyOnes) {
  toolchain.set("xcodeVersion", json{"Xcode 16.0", "", "Build version 16A242d", ""});
  EXPECT_EQ(check().xcodeVersion, "Xcode 16.0 Build version 16A242d");
}

// The missing xcresulttool is found earlier and so comes first. Neither problem affects the
// version, which is still read.
TEST_F(ToolchainStatusIntegration, FirstLaunchPendingIsTheLastProblem) {
  toolchain.setScenario(
      {{"missingTools", {"xcresulttool"}},
       {"responses", {{{"tool", "xcodebuild"}, {"args", {"-checkFirstLaunchStatus"}}, {"exit", 1}}}}});
  auto status = check();
  EXPECT_EQ(status.problems,
            (std::vector<std::string>{"xcresulttool was not found in " + xcodeDir + ".", firstLaunchProblem}));
  EXPECT_EQ(status.xcodeVersion, "Xcode 15.4 Build version 15F31d");
}

// Exit code 1 means first-launch work is pending, but a timeout gives no answer either way and is
// not reported as a problem.
TEST_F(ToolchainStatusIntegration, AFirstLaunchCheckThatDoesNotFinishAddsNothing) {
  toolchain.setScenario(
      {{"responses", {{{"tool", "xcodebuild"}, {"args", {"-checkFirstLaunchStatus"}}, {"hang", true}}}}});
  timeouts.xcodebuild = 500ms;
  EXPECT_EQ(check().problems, std::vector<std::string>{});
}

// The same two texts in another order are a different status; copying the list over makes the two
// equal.
TEST(ToolchainStatus, EqualityComparesProblemsInOrder) {
  ToolchainStatus a{"/x", std::nullopt, {"one", "two"}};
  ToolchainStatus b{"/x", std::nullopt, {"two", "one"}};
  EXPECT_NE(a, b);
  b.problems = a.problems;
  EXPECT_EQ(a, b);
}

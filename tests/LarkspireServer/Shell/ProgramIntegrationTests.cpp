// larkspire-server --headless as a process, with the development relay and the phone stand-in.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/LarkspireServer/Shell/ProgramFixture.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/Waiting.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path binaryDir = LARKSPIRE_BINARY_DIR;

using programtest::ProgramIntegration;
using programtest::readAll;
using programtest::spawn;
using programtest::waitFor;

TEST_F(ProgramIntegration, APhoneBuildsThroughTheRelayAndSigtermStopsARunningBuildCleanly) {
  startServer();
  ASSERT_FALSE(HasFatalFailure());

  pairAndSeeTheProject();
  ASSERT_FALSE(HasFatalFailure());
  auto [built, buildOutput] = phone({"build", "SampleApp", "SampleApp", "--mode", "local"});
  ASSERT_EQ(built, 0) << buildOutput << readAll(serverLog());
  EXPECT_NE(buildOutput.find("Succeeded"), std::string::npos) << buildOutput;

  // A second build that hangs in xcodebuild until it is stopped.
  writeScenario(Build::hang);
  auto [started, startOutput] = phone({"build", "SampleApp", "SampleApp", "--mode", "local", "--no-follow"});
  ASSERT_EQ(started, 0) << startOutput;
  ASSERT_TRUE(larktest::eventually([&] { return !xcodebuildsOfTheSample().empty(); })) << readAll(serverLog());

  ::kill(server, SIGTERM);
  auto status = waitFor(server, 15s);
  ASSERT_TRUE(status.has_value()) << "larkspire-server did not end after SIGTERM\n" << readAll(serverLog());
  server = -1;
  EXPECT_EQ(*status, 0) << readAll(serverLog());
  EXPECT_TRUE(xcodebuildsOfTheSample().empty()) << "an xcodebuild outlived the program";

  const auto history = nlohmann::json::parse(readAll(historyFile()));
  ASSERT_TRUE(history.is_array());
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0]["status"]["phase"], "cancelled") << history.dump(2);
}

TEST_F(ProgramIntegration, ASecondHeadlessCopyRefusesToRun) {
  startServer();
  ASSERT_FALSE(HasFatalFailure());
  const auto output = root / "second.log";
  auto second =
      spawn({(binaryDir / "LarkspireServer" / "Shell" / "larkspire-server").string(), "--headless"}, env, output);
  auto status = waitFor(second, 10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_EQ(readAll(output), "Larkspire is already running.\n");
}

TEST(ProgramCommandLineIntegration, HelpVersionAndUnknownOptions) {
  const auto program = (binaryDir / "LarkspireServer" / "Shell" / "larkspire-server").string();
  larktest::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "usage: larkspire-server"},
      {{"--version"}, 0, "larkspire-server 1.0.0 (1)"},
      {{"--frobnicate"}, 2, "unknown option --frobnicate"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {program};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto output = dir.path() / ("out-" + c.args[0]);
    auto status = waitFor(spawn(args, {}, output), 10s);
    EXPECT_EQ(status, c.status) << c.args[0];
    EXPECT_NE(readAll(output).find(c.expected), std::string::npos) << readAll(output);
  }
}

}  // namespace

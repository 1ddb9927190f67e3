// How larkspire-server --headless ends: in order, with every build cancelled and no build tool left
// behind.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/LarkspireServer/Shell/ProgramFixture.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/Waiting.hpp"

namespace {

using namespace std::chrono_literals;
using programtest::ProgramIntegration;
using programtest::readAll;

class ProgramEndIntegration : public ProgramIntegration {
 protected:
  // Starts `count` builds of the sample from the phone without following them.
  void startBuilds(int count) {
    for (int i = 0; i < count; ++i) {
      auto [status, output] = phone({"build", "SampleApp", "SampleApp", "--mode", "local", "--no-follow"});
      ASSERT_EQ(status, 0) << output;
    }
    ASSERT_TRUE(larktest::eventually([&] { return !xcodebuildsOfTheSample(true).empty(); })) << readAll(serverLog());
  }

  // The phases of the device requests in build-history.json.
  std::vector<std::string> historyPhases() const {
    std::vector<std::string> phases;
    for (const auto& entry : nlohmann::json::parse(readAll(historyFile()))) phases.push_back(entry["status"]["phase"]);
    return phases;
  }
};

// The running build's xcodebuild ignores the interrupt and the terminate, so only the stop's last
// stage ends it; two more builds wait behind it.
TEST_F(ProgramEndIntegration, SigtermWithABuildRunningAndTwoWaitingCancelsThemAllAndLeavesNoXcodebuild) {
  writeScenario(Build::ignoreStops);
  startServer();
  ASSERT_FALSE(HasFatalFailure());
  pairAndSeeTheProject();
  ASSERT_FALSE(HasFatalFailure());
  startBuilds(3);
  ASSERT_FALSE(HasFatalFailure());
  // It has set its signals aside once its first line is in the log.
  ASSERT_TRUE(larktest::eventually([&] { return buildLogsContain("Prepare build"); })) << readAll(serverLog());

  auto status = endServer(SIGTERM, 20s);
  ASSERT_TRUE(status.has_value()) << "larkspire-server did not end after SIGTERM\n" << readAll(serverLog());
  EXPECT_EQ(*status, 0) << readAll(serverLog());
  EXPECT_TRUE(xcodebuildsOfTheSample().empty()) << "an xcodebuild outlived the program\n" << readAll(serverLog());
  EXPECT_EQ(historyPhases(), std::vector<std::string>(3, "cancelled")) << readAll(historyFile());
}

}  // namespace

// How larkspire-server --headless ends: on each end signal in order, with every build cancelled and
// no build tool left behind, and not at all when its standard error goes nowhere.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/LarkspireServer/Shell/ProgramFixture.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/Waiting.hpp"

namespace {

using namespace std::chrono_literals;
using larktest::readText;
using programtest::ProgramIntegration;

class ProgramEndIntegration : public ProgramIntegration {
 protected:
  // Starts `count` builds of the sample from the phone without following them.
  void startBuilds(int count) {
    for (int i = 0; i < count; ++i) {
      auto [status, output] = phone({"build", "SampleApp", "SampleApp", "--mode", "local", "--no-follow"});
      ASSERT_EQ(status, 0) << output;
    }
    ASSERT_TRUE(larktest::eventually([&] { return !xcodebuildsOfTheSample(true).empty(); })) << readText(serverLog());
  }

  // The phases of the device requests in build-history.json.
  std::vector<std::string> historyPhases() const {
    std::vector<std::string> phases;
    for (const auto& entry : nlohmann::json::parse(readText(historyFile()))) phases.push_back(entry["status"]["phase"]);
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
  ASSERT_TRUE(larktest::eventually([&] { return buildLogsContain("Prepare build"); })) << readText(serverLog());

  auto status = endServer(SIGTERM, 20s);
  ASSERT_TRUE(status.has_value()) << "larkspire-server did not end after SIGTERM\n" << readText(serverLog());
  EXPECT_EQ(*status, 0) << readText(serverLog());
  EXPECT_TRUE(xcodebuildsOfTheSample().empty()) << "an xcodebuild outlived the program\n" << readText(serverLog());
  EXPECT_EQ(historyPhases(), std::vector<std::string>(3, "cancelled")) << readText(historyFile());
}

// The terminal or ssh session that started the server closes.
TEST_F(ProgramEndIntegration, SighupEndsInOrderLikeSigterm) {
  writeScenario(Build::hang);
  startServer();
  ASSERT_FALSE(HasFatalFailure());
  pairAndSeeTheProject();
  ASSERT_FALSE(HasFatalFailure());
  startBuilds(1);
  ASSERT_FALSE(HasFatalFailure());

  auto status = endServer(SIGHUP, 20s);
  ASSERT_TRUE(status.has_value()) << "larkspire-server did not end after SIGHUP\n" << readText(serverLog());
  EXPECT_EQ(*status, 0) << readText(serverLog());
  EXPECT_TRUE(xcodebuildsOfTheSample().empty()) << "an xcodebuild outlived the program";
  EXPECT_EQ(historyPhases(), std::vector<std::string>{"cancelled"}) << readText(historyFile());
}

// `larkspire-server --headless 2>&1 | tee log`, and then tee ends: later log lines go nowhere.
TEST_F(ProgramEndIntegration, AStandardErrorWhoseReaderHasGoneDoesNotEndIt) {
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  // Until the server is up its log is copied into the usual file, where the fixture looks for it.
  std::atomic<bool> stop = false;
  std::thread reader([&, fd = pipe[0]] {
    std::ofstream log(serverLog(), std::ios::app);
    char buffer[4096];
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    while (!stop) {
      if (::poll(&ready, 1, 20) <= 0) continue;
      auto n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      log.write(buffer, n).flush();
    }
  });
  startServer(pipe[1]);
  ::close(pipe[1]);
  stop = true;
  reader.join();
  ::close(pipe[0]);
  ASSERT_FALSE(HasFatalFailure());

  // Pairing makes the server log the device it found in iCloud.
  pairAndSeeTheProject();
  const auto ended = programtest::waitFor(server, 0ms);
  if (ended) server = -1;
  ASSERT_FALSE(ended.has_value()) << "larkspire-server ended with status " << *ended;
  ASSERT_FALSE(HasFatalFailure());

  auto status = endServer(SIGTERM, 20s);
  ASSERT_TRUE(status.has_value()) << "larkspire-server did not end after SIGTERM";
  EXPECT_EQ(*status, 0);
}

}  // namespace

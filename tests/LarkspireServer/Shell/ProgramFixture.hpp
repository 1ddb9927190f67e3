#pragma once
// larkspire-server --headless as a process, with the development relay and the phone stand-in: the
// fixture of the program's integration tests.
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/RelayProcess.hpp"
#include "tests/support/TestCertificates.hpp"

namespace programtest {

namespace fs = std::filesystem;

// A child with its own environment entries, its output in a file; its standard error goes to
// `stderrFd` instead when that is given.
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const fs::path& output,
            int stderrFd = -1);
// The exit status (128 + the signal when a signal ended it), or nothing when the child is still
// running after `limit`.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds limit);
// Runs a child to its end, at most `limit`: its exit status, or nothing when it had to be killed.
std::optional<int> runToEnd(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                            const fs::path& output, std::chrono::milliseconds limit);
bool waitForText(const fs::path& file, const std::regex& pattern, std::chrono::milliseconds limit);
// The program the build made.
fs::path builtServer();

class ProgramIntegration : public ::testing::Test {
 protected:
  ProgramIntegration();
  ~ProgramIntegration() override;

  // How the stand-in xcodebuild builds the sample.
  enum class Build {
    normal,
    hang,         // prints its log and then waits for a signal
    ignoreStops,  // prints "Prepare build" and waits, ignoring SIGINT and SIGTERM: only SIGKILL ends it
  };
  void writeScenario(Build build);

  // Starts `program` and waits until it is connected to the relay; `stderrFd`: see spawn.
  void startServer(int stderrFd = -1, const fs::path& program = builtServer());
  // Pairs the phone stand-in and waits until the server offers the sample project.
  void pairAndSeeTheProject();
  // Runs the phone stand-in to its end; its exit status and output.
  std::pair<int, std::string> phone(std::vector<std::string> command);
  // Sends `signal` to the server and waits for its end; its status, or nothing when it did not end.
  std::optional<int> endServer(int signal, std::chrono::milliseconds limit);

  // The stand-in xcodebuild processes of this test's builds; `buildsOnly`: the builds themselves,
  // not the probes before them.
  std::vector<int> xcodebuildsOfTheSample(bool buildsOnly = false) const;
  // Whether a build log of the server holds `text`.
  bool buildLogsContain(const std::string& text) const;
  fs::path serverLog() const { return root / "server.log"; }
  fs::path historyFile() const { return root / "data" / "LarkspireServer" / "build-history.json"; }

  fs::path root;
  larktest::TestCertificates certificates;
  std::optional<relay::RelayProcess> relayProcess;
  std::string relayURL;
  std::map<std::string, std::string> env;
  pid_t server = -1;
  std::string macID;
  int phoneRuns = 0;
};

}  // namespace programtest

// larkspire-server --headless as a process, with the development relay and the phone stand-in.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RelayProcess.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/Waiting.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path sourceDir = LARKSPIRE_SOURCE_DIR;
const fs::path binaryDir = LARKSPIRE_BINARY_DIR;

// A child with its own environment entries, its output in a file.
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const fs::path& output) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
  int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// The exit status, or nothing when the child is still running after `limit`.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool waitForText(const fs::path& file, const std::regex& pattern, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::regex_search(readAll(file), pattern)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool waitForPart(const fs::path& file, const std::string& part, std::chrono::milliseconds limit) {
  return larktest::eventually([&] { return readAll(file).find(part) != std::string::npos; }, limit);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Processes whose command line mentions both texts.
std::vector<pid_t> processesMentioning(const std::string& a, const std::string& b) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = readAll(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(a) != std::string::npos && cmdline.find(b) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

class ProgramIntegration : public ::testing::Test {
 protected:
  ProgramIntegration() : root(larktest::makeTempDir("program")), certificates(root, "IP:127.0.0.1,DNS:localhost") {
    fs::create_directories(root / "data" / "LarkspireServer");
    fs::create_directories(root / "config" / "LarkspireServer");
    fs::create_directories(root / "runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(root / "cloud");
    fs::copy(sourceDir / "Standins" / "sample" / "SampleApp", root / "SampleApp", fs::copy_options::recursive);
    writeScenario(false);

    relayProcess.emplace(std::vector<std::string>{"--host", "127.0.0.1", "--cert", certificates.chainFile.string(),
                                                  "--key", certificates.keyFile.string()});
    relayURL = std::regex_replace(relayProcess->url(), std::regex("^ws:"), "wss:");
    larktest::writeText(root / "config" / "LarkspireServer" / "defaults.json",
                        nlohmann::json{{"RelayURL", relayURL}}.dump());
    nlohmann::json project = {{"id", "5A3E1D0C-0B7A-4F1E-9C61-2D7F0A1B2C3D"},
                              {"path", (root / "SampleApp" / "SampleApp.xcodeproj").string()},
                              {"displayName", "SampleApp"},
                              {"kind", "project"},
                              {"schemes", nlohmann::json::array()},
                              {"configurations", nlohmann::json::array()}};
    larktest::writeText(root / "data" / "LarkspireServer" / "projects.json", nlohmann::json::array({project}).dump());

    env = {{"XDG_DATA_HOME", (root / "data").string()},
           {"XDG_CONFIG_HOME", (root / "config").string()},
           {"XDG_RUNTIME_DIR", (root / "runtime").string()},
           {"LARKSPIRE_KEYCHAIN", "file"},
           {"LARKSPIRE_CLOUD_DIR", (root / "cloud").string()},
           {"LARKSPIRE_TOOLCHAIN_DIR", (sourceDir / "Standins" / "toolchain" / "bin").string()},
           {"LARKSPIRE_TOOLCHAIN_SCENARIO", (root / "scenario.json").string()},
           {"LARKSPIRE_TOOLCHAIN_LOG", (root / "toolchain.jsonl").string()},
           {"LARKSPIRE_LOG_STDERR", "1"},
           {"LARKSPIRE_UPDATE_URL", ""},
           {"SSL_CERT_FILE", certificates.authorityFile.string()}};
  }

  ~ProgramIntegration() override {
    if (server > 0) {
      ::kill(server, SIGKILL);
      waitFor(server, 5s);
    }
    relayProcess.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The sample scenario; `hang`: builds print their log and then wait for a signal.
  void writeScenario(bool hang) {
    auto scenario = nlohmann::json::parse(readAll(sourceDir / "Standins" / "sample" / "scenario.json"));
    auto& build = scenario["schemes"]["SampleApp"]["build"];
    build["lineDelay"] = 0.01;
    if (hang) build["hang"] = true;
    larktest::writeText(root / "scenario.json", scenario.dump());
  }

  void startServer() {
    server = spawn({(binaryDir / "LarkspireServer" / "Shell" / "larkspire-server").string(), "--headless"}, env,
                   serverLog());
    ASSERT_TRUE(waitForText(serverLog(), std::regex("peer id: [0-9a-f]{64}"), 20s)) << readAll(serverLog());
    std::smatch match;
    auto log = readAll(serverLog());
    std::regex_search(log, match, std::regex("peer id: ([0-9a-f]{64})"));
    macID = match[1];
    ASSERT_TRUE(waitForText(serverLog(), std::regex("iCloud uploads ready"), 20s)) << readAll(serverLog());
    ASSERT_TRUE(waitForText(serverLog(), std::regex("Connected to the relay server"), 20s)) << readAll(serverLog());
  }

  // Runs the phone stand-in to its end; its exit status and output.
  std::pair<int, std::string> phone(std::vector<std::string> command) {
    std::vector<std::string> args = {(binaryDir / "Standins" / "phone" / "tidewell-phone").string(),
                                     "--relay",
                                     relayURL,
                                     "--ca-file",
                                     certificates.authorityFile.string(),
                                     "--keychain",
                                     (root / "phone-keys").string(),
                                     "--cloud-dir",
                                     (root / "cloud").string(),
                                     "--mac",
                                     macID,
                                     "--plain",
                                     "--timeout",
                                     "20"};
    args.insert(args.end(), command.begin(), command.end());
    const auto output = root / ("phone-" + std::to_string(++phoneRuns) + ".log");
    auto pid = spawn(args, env, output);
    auto status = waitFor(pid, 40s);
    if (!status) {
      ::kill(pid, SIGKILL);
      waitFor(pid, 5s);
    }
    return {status.value_or(-1), readAll(output)};
  }

  fs::path serverLog() const { return root / "server.log"; }

  fs::path root;
  larktest::TestCertificates certificates;
  std::optional<relay::RelayProcess> relayProcess;
  std::string relayURL;
  std::map<std::string, std::string> env;
  pid_t server = -1;
  std::string macID;
  int phoneRuns = 0;
};

TEST_F(ProgramIntegration, APhoneBuildsThroughTheRelayAndSigtermStopsARunningBuildCleanly) {
  startServer();
  ASSERT_FALSE(HasFatalFailure());

  auto [paired, pairOutput] = phone({"pair"});
  ASSERT_EQ(paired, 0) << pairOutput;
  // The project is offered once the start's re-inspection has read its schemes.
  bool listed = false;
  for (int i = 0; i < 50 && !listed; ++i) {
    listed = phone({"projects"}).second.find("SampleApp") != std::string::npos;
    if (!listed) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(listed) << readAll(serverLog());
  auto [built, buildOutput] = phone({"build", "SampleApp", "SampleApp", "--mode", "local"});
  ASSERT_EQ(built, 0) << buildOutput << readAll(serverLog());
  EXPECT_NE(buildOutput.find("Succeeded"), std::string::npos) << buildOutput;

  // A second build that hangs in xcodebuild until it is stopped.
  writeScenario(true);
  auto [started, startOutput] = phone({"build", "SampleApp", "SampleApp", "--mode", "local", "--no-follow"});
  ASSERT_EQ(started, 0) << startOutput;
  const std::string marker = (root / "SampleApp").string();
  std::vector<pid_t> xcodebuild;
  for (int i = 0; i < 200 && xcodebuild.empty(); ++i) {
    xcodebuild = processesMentioning("xcodebuild", marker);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(xcodebuild.empty()) << readAll(serverLog());

  ::kill(server, SIGTERM);
  auto status = waitFor(server, 15s);
  ASSERT_TRUE(status.has_value()) << "larkspire-server did not end after SIGTERM\n" << readAll(serverLog());
  server = -1;
  EXPECT_EQ(*status, 0) << readAll(serverLog());
  EXPECT_TRUE(processesMentioning("xcodebuild", marker).empty()) << "an xcodebuild outlived the program";

  const auto history = nlohmann::json::parse(readAll(root / "data" / "LarkspireServer" / "build-history.json"));
  ASSERT_TRUE(history.is_array());
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0]["status"]["phase"], "cancelled") << history.dump(2);
}

// Headless, the log says what the window would show: each problem once when it appears, again
// when it changes, and when it clears.
TEST_F(ProgramIntegration, HeadlessTheLogCarriesTheWindowsProblems) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> problems;  // in the window's words, after the row's title
  };
  auto scenarioWith = [&](const nlohmann::json& keys) {
    auto scenario = nlohmann::json::parse(readAll(root / "scenario.json"));
    scenario.update(keys);
    larktest::writeText(root / "scenario.json", scenario.dump());
  };
  const std::vector<Case> cases{
      {"a damaged RelayURL and a licence not accepted",
       [&] {
         larktest::writeText(root / "config" / "LarkspireServer" / "defaults.json",
                             nlohmann::json{{"RelayURL", "relay.example.com"}}.dump());
         scenarioWith({{"responses",
                        {{{"tool", "xcodebuild"},
                          {"args", {"-version"}},
                          {"stderr", "You have not agreed to the Xcode license.\n"},
                          {"exit", 69}}}}});
       },
       {"Remote access: No relay server is configured (RELAY_URL in Config/Tidewell.xcconfig).",
        "Toolchain: The Xcode license has not been accepted. Open Xcode once or run: sudo xcodebuild -license "
        "accept"}},
      {"keys that cannot be read and no devicectl",
       [&] {
         larktest::writeText(root / "data" / "LarkspireServer" / "Keychain", "not a folder");
         scenarioWith({{"missingTools", {"devicectl"}}});
       },
       {"Remote access: The relay server cannot be reached: The device keys could not be loaded: ",
        "Toolchain: devicectl was not found in /Applications/Xcode.app/Contents/Developer. devicectl ships with "
        "Xcode 15 or later; update Xcode."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeScenario(false);
    larktest::writeText(root / "config" / "LarkspireServer" / "defaults.json",
                        nlohmann::json{{"RelayURL", relayURL}}.dump());
    std::error_code ec;
    fs::remove_all(root / "data" / "LarkspireServer" / "Keychain", ec);
    fs::remove(serverLog(), ec);
    c.arrange();
    server = spawn({(binaryDir / "LarkspireServer" / "Shell" / "larkspire-server").string(), "--headless"}, env,
                   serverLog());
    for (const auto& problem : c.problems)
      EXPECT_TRUE(waitForPart(serverLog(), problem, 20s)) << problem << "\n" << readAll(serverLog());
    ASSERT_TRUE(waitForText(serverLog(), std::regex("iCloud uploads ready"), 20s)) << readAll(serverLog());
    const auto log = readAll(serverLog());
    for (const auto& problem : c.problems) EXPECT_EQ(occurrences(log, problem), 1u) << problem << "\n" << log;
    // No identity was loaded, so there is no peer id to give.
    EXPECT_EQ(log.find("peer id"), std::string::npos) << log;
    ::kill(server, SIGTERM);
    EXPECT_TRUE(waitFor(server, 15s).has_value());
    server = -1;
  }
}

TEST_F(ProgramIntegration, HeadlessARelayThatGoesAwayIsLoggedOnceWhileItStaysAway) {
  startServer();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(readAll(serverLog()).find("Remote access:"), std::string::npos) << readAll(serverLog());

  // Gone for two attempts at least, each failing alike.
  relayProcess->kill();
  const std::string refused = "Relay connection: Connection refused";
  ASSERT_TRUE(larktest::eventually([&] { return occurrences(readAll(serverLog()), refused) >= 2; }, 20s))
      << readAll(serverLog());
  relayProcess->restart();
  ASSERT_TRUE(waitForPart(serverLog(), "Remote access: resolved", 40s)) << readAll(serverLog());
  const auto log = readAll(serverLog());
  EXPECT_EQ(occurrences(log, "Remote access: The relay server cannot be reached: Connection refused"), 1u) << log;
  EXPECT_EQ(occurrences(log, "Remote access: resolved"), 1u) << log;
  // Only changes are written: no two "Remote access" lines in a row say the same.
  std::istringstream lines(log);
  std::string previous;
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find("Remote access: ");
    if (at == std::string::npos) continue;
    EXPECT_NE(line.substr(at), previous) << log;
    previous = line.substr(at);
  }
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

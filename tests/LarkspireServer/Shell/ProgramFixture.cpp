#include "tests/LarkspireServer/Shell/ProgramFixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/TestSupport.hpp"
#include "tests/support/Waiting.hpp"

namespace programtest {

using namespace std::chrono_literals;

namespace {
const fs::path sourceDir = LARKSPIRE_SOURCE_DIR;
const fs::path binaryDir = LARKSPIRE_BINARY_DIR;
}  // namespace

pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const fs::path& output,
            int stderrFd) {
  // The parent returns at once; the rest runs in the child, so the environment changes never reach
  // the test process.
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
  // Append mode lets several writers share the file without overwriting each other, such as a test
  // that copies the server's standard error into the same log.
  int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(stderrFd >= 0 ? stderrFd : fd, STDERR_FILENO);
  // The pointers refer to the strings in `args`, which stay in place until execv replaces the
  // process; execv needs the null entry to find the end.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// Polls every 20 ms and checks at least once, so a limit of 0 ms asks whether the child has ended
// already. A status can be collected only once: afterwards the pid is no longer the child's and
// must not be used again. A child ended by SIGKILL gives 128 + 9 = 137.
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

std::optional<int> runToEnd(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                            const fs::path& output, std::chrono::milliseconds limit) {
  auto pid = spawn(args, env, output);
  auto status = waitFor(pid, limit);
  if (!status) {
    ::kill(pid, SIGKILL);
    // Collects the killed child so that no zombie stays; its status is dropped, and the caller
    // still gets nothing.
    waitFor(pid, 5s);
  }
  return status;
}

bool waitForText(const fs::path& file, const std::regex& pattern, std::chrono::milliseconds limit) {
  return larktest::eventually([&] { return std::regex_search(larktest::readText(file), pattern); }, limit);
}

fs::path builtServer() { return binaryDir / "LarkspireServer" / "Shell" / "larkspire-server"; }

ProgramIntegration::ProgramIntegration()
    : root(larktest::makeTempDir("program")), certificates(root, "IP:127.0.0.1,DNS:localhost") {
  fs::create_directories(root / "data" / "LarkspireServer");
  fs::create_directories(root / "config" / "LarkspireServer");
  fs::create_directories(root / "runtime");
  // XDG_RUNTIME_DIR has to be accessible to its owner alone.
  fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(root / "cloud");
  fs::copy(sourceDir / "Standins" / "sample" / "SampleApp", root / "SampleApp", fs::copy_options::recursive);
  writeScenario(Build::normal);

  // Started before the settings are written, because they hold the URL it reports.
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

ProgramIntegration::~ProgramIntegration() {
  // The pid is -1 when no server was started or its end was already collected; kill with -1 would
  // signal every process the user may signal.
  if (server > 0) {
    ::kill(server, SIGKILL);
    waitFor(server, 5s);
  }
  // A build that ignores the stops must not outlive a failed test either.
  for (int pid : xcodebuildsOfTheSample()) ::kill(pid, SIGKILL);
  relayProcess.reset();
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  fs::remove_all(root, ec);
}

// Replaces the scenario file the environment points to. The constructor writes the normal one, so
// a test that wants another calls this before its builds start.
void ProgramIntegration::writeScenario(Build build) {
  auto scenario = nlohmann::json::parse(larktest::readText(sourceDir / "Standins" / "sample" / "scenario.json"));
  auto& steps = scenario["schemes"]["SampleApp"]["build"];
  steps["lineDelay"] = 0.01;
  if (build == Build::hang) steps["hang"] = true;
  if (build == Build::ignoreStops)
    scenario["responses"].push_back({{"tool", "xcodebuild"},
                                     {"argsContain", nlohmann::json::array({"build"})},
                                     {"ignoreSignals", nlohmann::json::array({"SIGINT", "SIGTERM"})},
                                     {"stdout", "Prepare build\n"},
                                     {"hang", true}});
  larktest::writeText(root / "scenario.json", scenario.dump());
}

// A failed ASSERT leaves only this function, so callers check HasFatalFailure before going on. The
// pid is stored first, which lets the destructor end a server that never became ready.
void ProgramIntegration::startServer(int stderrFd, const fs::path& program) {
  server = spawn({program.string(), "--headless"}, env, serverLog(), stderrFd);
  // Asking for all 64 digits keeps a half-written line from matching.
  ASSERT_TRUE(waitForText(serverLog(), std::regex("peer id: [0-9a-f]{64}"), 20s)) << larktest::readText(serverLog());
  std::smatch match;
  // The match points into this string, so it must outlive the reading of match[1].
  auto log = larktest::readText(serverLog());
  std::regex_search(log, match, std::regex("peer id: ([0-9a-f]{64})"));
  macID = match[1];
  ASSERT_TRUE(waitForText(serverLog(), std::regex("iCloud uploads ready"), 20s)) << larktest::readText(serverLog());
  ASSERT_TRUE(waitForText(serverLog(), std::regex("Connected to the relay server"), 20s))
      << larktest::readText(serverLog());
}

void ProgramIntegration::pairAndSeeTheProject() {
  auto [paired, pairOutput] = phone({"pair"});
  ASSERT_EQ(paired, 0) << pairOutput;
  // The project is offered once the start's re-inspection has read its schemes.
  bool listed = false;
  // At most 50 tries with 200 ms between them: 10 s of pauses plus the time of the phone runs.
  for (int i = 0; i < 50 && !listed; ++i) {
    listed = phone({"projects"}).second.find("SampleApp") != std::string::npos;
    if (!listed) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(listed) << larktest::readText(serverLog());
}

std::pair<int, std::string> ProgramIntegration::phone(std::vector<std::string> command) {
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
  // A new file for each run, phone-1.log, phone-2.log and so on, because spawn appends and the
  // returned output must be of this run alone.
  const auto output = root / ("phone-" + std::to_string(++phoneRuns) + ".log");
  // The limit is twice the phone's own 20 s timeout; a run that has to be killed gives -1.
  auto status = runToEnd(args, env, output, 40s);
  return {status.value_or(-1), larktest::readText(output)};
}

std::optional<int> ProgramIntegration::endServer(int signal, std::chrono::milliseconds limit) {
  ::kill(server, signal);
  auto status = waitFor(server, limit);
  // Forgets the pid only once the end is collected; after a timeout the destructor still has it to
  // kill.
  if (status) server = -1;
  return status;
}

std::vector<int> ProgramIntegration::xcodebuildsOfTheSample(bool buildsOnly) const {
  std::vector<std::string> texts = {"xcodebuild", (root / "SampleApp").string()};
  if (buildsOnly) texts.push_back("-resultBundlePath");
  return larktest::processesMentioning(texts);
}

bool ProgramIntegration::buildLogsContain(const std::string& text) const {
  std::error_code ec;
  // If the directory does not exist yet, the error code makes the iteration empty and the answer
  // false, so a test can poll this before the first log is written.
  for (const auto& entry : fs::recursive_directory_iterator(root / "data" / "LarkspireServer" / "Logs", ec))
    if (entry.is_regular_file() && larktest::readText(entry.path()).find(text) != std::string::npos) return true;
  return false;
}

}  // namespace programtest

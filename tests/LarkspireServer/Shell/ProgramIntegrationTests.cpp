// larkspire-server --headless as a process, with the development relay and the phone stand-in.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "BuildConfig.hpp"
#include "tests/LarkspireServer/Shell/ProgramFixture.hpp"
#include "tests/LarkspireServer/Update/UpdateTestSupport.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/Waiting.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The server program is taken from this build folder, under LarkspireServer/Shell, so the tests
// run the binary that was just built and not an installed one.
const fs::path binaryDir = LARKSPIRE_BINARY_DIR;

using larktest::readText;
using programtest::ProgramIntegration;
using programtest::runToEnd;
using programtest::spawn;
using programtest::waitFor;
using programtest::waitForText;

// Reads the whole file again at each try, because another process is still writing it. The part is
// matched literally, unlike the regular expression given to waitForText, so the full stops and
// parentheses in the expected problems need no escaping.
bool waitForPart(const fs::path& file, const std::string& part, std::chrono::milliseconds limit) {
  return larktest::eventually([&] { return readText(file).find(part) != std::string::npos; }, limit);
}

// Counts matches that do not overlap, since the search moves on by the length of the part: "aa" is
// found twice in "aaaa", not three times. The part must not be empty, or the search would stay at
// the same place for good.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The first build runs to its end and proves the whole way from the phone to the tool. The second
// is held in the tool, so that the signal meets a build that is certainly running.
TEST_F(ProgramIntegration, APhoneBuildsThroughTheRelayAndSigtermStopsARunningBuildCleanly) {
  startServer();
  // A fatal assertion inside a helper returns from that helper alone, so the test has to ask for
  // it here before it goes on with a server that may not be up.
  ASSERT_FALSE(HasFatalFailure());

  pairAndSeeTheProject();
  ASSERT_FALSE(HasFatalFailure());
  auto [built, buildOutput] = phone({"build", "SampleApp", "SampleApp", "--mode", "local"});
  ASSERT_EQ(built, 0) << buildOutput << readText(serverLog());
  EXPECT_NE(buildOutput.find("Succeeded"), std::string::npos) << buildOutput;

  // A second build that hangs in xcodebuild until it is stopped.
  writeScenario(Build::hang);
  // Not following lets the phone command return with 0 while the build itself still hangs. A
  // command that followed the build would wait for an end that does not come.
  auto [started, startOutput] = phone({"build", "SampleApp", "SampleApp", "--mode", "local", "--no-follow"});
  ASSERT_EQ(started, 0) << startOutput;
  // The signal must not come before the tool has been started: the check below for an empty
  // process list would then pass without the server having stopped anything.
  ASSERT_TRUE(larktest::eventually([&] { return !xcodebuildsOfTheSample().empty(); })) << readText(serverLog());

  // An empty result means that the program was still running after 15 seconds, which is kept apart
  // from an exit with a status other than 0.
  auto status = endServer(SIGTERM, 15s);
  ASSERT_TRUE(status.has_value()) << "larkspire-server did not end after SIGTERM\n" << readText(serverLog());
  EXPECT_EQ(*status, 0) << readText(serverLog());
  // Looked at once, without waiting: by the time the server has exited, its child processes must
  // already be gone.
  EXPECT_TRUE(xcodebuildsOfTheSample().empty()) << "an xcodebuild outlived the program";

  const auto history = nlohmann::json::parse(readText(historyFile()));
  ASSERT_TRUE(history.is_array());
  // The entry is read from a const array, where an index past the end is undefined, so an empty
  // history has to stop the test here.
  ASSERT_FALSE(history.empty());
  // Two builds ran and the stopped one was the second, so entry 0 is the newest. The phase must be
  // on the disk already, because the server has exited.
  EXPECT_EQ(history[0]["status"]["phase"], "cancelled") << history.dump(2);
}

// Headless, the log says what the window would show: each problem once when it appears, again
// when it changes, and when it clears.
TEST_F(ProgramIntegration, HeadlessTheLogCarriesTheWindowsProblems) {
  struct Case {
    const char* name;
    // Runs after the loop has written the ordinary scenario and settings, so a case changes just
    // what it needs to break.
    std::function<void()> arrange;
    std::vector<std::string> problems;  // in the window's words, after the row's title
  };
  // Replaces whole top-level keys of the scenario and keeps the others. It reads the existing
  // file, so writeScenario has to come first.
  auto scenarioWith = [&](const nlohmann::json& keys) {
    auto scenario = nlohmann::json::parse(readText(root / "scenario.json"));
    scenario.update(keys);
    larktest::writeText(root / "scenario.json", scenario.dump());
  };
  const std::vector<Case> cases{
      {"a damaged RelayURL and a licence not accepted",
       [&] {
         // An address without a scheme does not count as a relay address, so the expected text is
         // the one for no relay at all.
         larktest::writeText(root / "config" / "LarkspireServer" / "defaults.json",
                             nlohmann::json{{"RelayURL", "relay.example.com"}}.dump());
         // Makes "xcodebuild -version" fail with the licence text on its error output and exit
         // status 69. The server has to turn that into the Toolchain problem expected below.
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
         // A plain file stands where the key folder belongs, so the keys cannot be loaded. The
         // expected text stops after the colon and leaves the reason that follows open.
         larktest::writeText(root / "data" / "LarkspireServer" / "Keychain", "not a folder");
         scenarioWith({{"missingTools", {"devicectl"}}});
       },
       {"Remote access: The relay server cannot be reached: The device keys could not be loaded: ",
        "Toolchain: devicectl was not found in /Applications/Xcode.app/Contents/Developer. devicectl ships with "
        "Xcode 15 or later; update Xcode."}},
  };
  // The cases share one root folder, so each pass first puts back the scenario, the relay address,
  // the key folder and the log that the pass before may have changed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeScenario(Build::normal);
    larktest::writeText(root / "config" / "LarkspireServer" / "defaults.json",
                        nlohmann::json{{"RelayURL", relayURL}}.dump());
    std::error_code ec;
    // Takes away a folder as well as a plain file, so it clears what either case left at this
    // path. A path that does not exist is no error here.
    fs::remove_all(root / "data" / "LarkspireServer" / "Keychain", ec);
    // Without a fresh log, text from the previous case could satisfy the waits and spoil the
    // counts of exactly one.
    fs::remove(serverLog(), ec);
    c.arrange();
    // Stored in the fixture's member because endServer is given no process of its own to stop.
    server = spawn({(binaryDir / "LarkspireServer" / "Shell" / "larkspire-server").string(), "--headless"}, env,
                   serverLog());
    for (const auto& problem : c.problems)
      EXPECT_TRUE(waitForPart(serverLog(), problem, 20s)) << problem << "\n" << readText(serverLog());
    // The counts below wait for this line as well as for the problems, which gives a problem
    // reported twice during the start the time to show up.
    ASSERT_TRUE(waitForText(serverLog(), std::regex("iCloud uploads ready"), 20s)) << readText(serverLog());
    const auto log = readText(serverLog());
    for (const auto& problem : c.problems) EXPECT_EQ(occurrences(log, problem), 1u) << problem << "\n" << log;
    // No identity was loaded, so there is no peer id to give.
    EXPECT_EQ(log.find("peer id"), std::string::npos) << log;
    // The next case uses the same data folder, which one copy at a time may hold, so this copy has
    // to be gone first.
    EXPECT_TRUE(endServer(SIGTERM, 15s).has_value());
  }
}

TEST_F(ProgramIntegration, HeadlessARelayThatGoesAwayIsLoggedOnceWhileItStaysAway) {
  startServer();
  ASSERT_FALSE(HasFatalFailure());
  // The start must leave no such line, neither a problem nor a "resolved", or the counts of one at
  // the end would include it.
  EXPECT_EQ(readText(serverLog()).find("Remote access:"), std::string::npos) << readText(serverLog());

  // Gone for two attempts at least, each failing alike.
  relayProcess->kill();
  const std::string refused = "Relay connection: Connection refused";
  // Each failed attempt writes this connection line, so two of them prove that the server tried
  // again while the relay was away. The "Remote access" problem must still appear once, although
  // its cause came up twice.
  ASSERT_TRUE(larktest::eventually([&] { return occurrences(readText(serverLog()), refused) >= 2; }, 20s))
      << readText(serverLog());
  // The relay may come back only after both failures are in the log. An earlier restart could
  // leave a single failure, which says nothing about repeats.
  relayProcess->restart();
  ASSERT_TRUE(waitForPart(serverLog(), "Remote access: resolved", 40s)) << readText(serverLog());
  const auto log = readText(serverLog());
  EXPECT_EQ(occurrences(log, "Remote access: The relay server cannot be reached: Connection refused"), 1u) << log;
  EXPECT_EQ(occurrences(log, "Remote access: resolved"), 1u) << log;
  // Only changes are written: no two "Remote access" lines in a row say the same.
  std::istringstream lines(log);
  // Starts empty, so the first "Remote access" line differs from it in any case.
  std::string previous;
  for (std::string line; std::getline(lines, line);) {
    // The comparison begins at the title, because whatever a log line carries before it could make
    // two equal messages look different.
    auto at = line.find("Remote access: ");
    if (at == std::string::npos) continue;
    EXPECT_NE(line.substr(at), previous) << log;
    previous = line.substr(at);
  }
}

// Installed, the program reads its bundle's Info.plist rather than the build settings: the relay
// address, the version a phone is told and the iCloud container all come from that one file.
TEST_F(ProgramIntegration, AnInstalledProgramTakesItsSettingsFromItsBundle) {
  const auto app = root / "Larkspire.app";
  const auto program = app / "Contents" / "bin" / "larkspire-server";
  fs::create_directories(program.parent_path());
  std::error_code ec;
  // A hard link puts the program at a path inside the bundle without copying it. Linking fails
  // across file systems, for example, and then a copy is made.
  fs::create_hard_link(binaryDir / "LarkspireServer" / "Shell" / "larkspire-server", program, ec);
  if (ec) fs::copy_file(binaryDir / "LarkspireServer" / "Shell" / "larkspire-server", program);
  // The version 9.8 (98) differs from the 1.0.0 (1) that the program gives outside a bundle, so
  // the phone's answer shows which source was used.
  std::map<std::string, std::string> info = {
      {"CFBundleIdentifier", std::string(build_config::vendorPrefix) + ".LarkspireServer"},
      {"CFBundleExecutable", "larkspire-server"},
      {"CFBundleShortVersionString", "9.8"},
      {"CFBundleVersion", "98"},
      {"TWRelayURL", relayURL},
      {"TWCloudKitContainerID", std::string(build_config::cloudKitContainerID)},
      {"TWTeamID", std::string(build_config::teamID)},
  };
  updatetest::writeInfoPlist(app, info);
  // No "RelayURL" setting: the bundle's address is the one taken.
  larktest::writeText(root / "config" / "LarkspireServer" / "defaults.json", "{}");

  // Starts the program at its path in the bundle instead of the one in the build folder.
  startServer(-1, program);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(phone({"pair"}).first, 0);
  auto [said, hello] = phone({"hello"});
  ASSERT_EQ(said, 0) << hello;
  // The outer part comes from CFBundleShortVersionString and the inner one from CFBundleVersion.
  EXPECT_NE(hello.find("(9.8 (98))"), std::string::npos) << hello;
  // The second start below uses the same data folder and would be refused while this copy runs.
  ASSERT_TRUE(endServer(SIGTERM, 15s).has_value());

  info["TWCloudKitContainerID"] = "iCloud.test.Elsewhere";
  updatetest::writeInfoPlist(app, info);
  // The container name occurs in the second Info.plist alone, so text of the first run cannot
  // satisfy the wait that follows.
  server = spawn({program.string(), "--headless"}, env, serverLog());
  EXPECT_TRUE(waitForPart(serverLog(),
                          "iCloud uploads disabled: This build is not signed with the iCloud (CloudKit) entitlement "
                          "for iCloud.test.Elsewhere.",
                          20s))
      << readText(serverLog());
}

// One copy per data folder, whichever scratch folder the second start would choose.
TEST_F(ProgramIntegration, ASecondHeadlessCopyRefusesToRun) {
  // The first copy holds the lock for the whole test. Each later start differs from it in its
  // scratch folder at most, so each must be refused.
  startServer();
  ASSERT_FALSE(HasFatalFailure());
  // Without a runtime folder, and the fallback name in the temporary folder taken by a file.
  fs::create_directories(root / "tmp");
  // For user 1000 the name is LarkspireServer-1000. The file blocks the fallback folder, yet the
  // expected output is still the plain refusal, so the lock has to decide before a missing scratch
  // folder matters.
  larktest::writeText(root / "tmp" / ("LarkspireServer-" + std::to_string(::getuid())), "taken");
  fs::create_directories(root / "runtime-2");
  // Sets the mode to exactly 0700, whatever the umask left when the folder was made.
  fs::permissions(root / "runtime-2", fs::perms::owner_all, fs::perm_options::replace);
  struct Case {
    std::string name;
    std::map<std::string, std::string> changes;  // an empty value unsets
  };
  const std::vector<Case> cases = {
      {"the same folders", {}},
      {"another runtime folder", {{"XDG_RUNTIME_DIR", (root / "runtime-2").string()}}},
      {"no runtime folder", {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", (root / "tmp").string()}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto secondEnv = env;
    // Started through env because its -u option removes a variable from what the child gets, even
    // one that it would inherit from the test process.
    std::vector<std::string> args = {"/usr/bin/env"};
    for (const auto& [key, value] : c.changes) {
      // Erased in both cases: a variable to be unset must not be handed over, and one to be
      // changed is set anew below. An empty XDG_RUNTIME_DIR thus becomes the argument
      // -uXDG_RUNTIME_DIR.
      secondEnv.erase(key);
      if (value.empty())
        args.push_back("-u" + key);
      else
        secondEnv[key] = value;
    }
    // Has to follow the -u options, since env takes the first word that is neither an option nor
    // an assignment as the command to run.
    args.push_back((binaryDir / "LarkspireServer" / "Shell" / "larkspire-server").string());
    args.push_back("--headless");
    // Each start writes to its own file, second-1.log and so on, because the whole output is
    // compared below.
    const auto output = root / ("second-" + std::to_string(++n) + ".log");
    auto status = runToEnd(args, secondEnv, output, 10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_EQ(readText(output), "Larkspire is already running.\n");
  }
}

// A build killed with the program and a writer of the cloud database that died between its copy
// and its commit left files behind: the next start removes them, and nothing that is not theirs.
TEST_F(ProgramIntegration, WhatEarlierRunsLeftIsRemovedAtStart) {
  const auto work = root / "runtime" / "LarkspireServer";
  // A folder named by a UUID is what the start must recognise as a build's. The notes beside it
  // carry no such name and have to stay.
  const auto buildFolder = work / "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
  const auto devicectlOutput = work / "devicectl-0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9.json";
  const auto notes = work / "notes.txt";
  const auto assets = root / "cloud" / build_config::cloudKitContainerID / "Assets";
  // The name has the form of a stored asset, 32 characters and the ending, but no commit refers to
  // it. The text file in the same folder lacks that form.
  const auto orphan = assets / (std::string(32, 'c') + ".asset");
  const auto notAnAsset = assets / "notes.txt";
  larktest::writeText(buildFolder / "build.xcresult" / "Info.plist", "x");
  larktest::writeText(devicectlOutput, "{}");
  larktest::writeText(notes, "mine");
  larktest::writeText(orphan, std::string(4096, 'c'));
  larktest::writeText(notAnAsset, "mine");
  // Comes after the files, because writing them is what makes this folder. Its mode is then set to
  // 0700 for the server to find.
  fs::permissions(work, fs::perms::owner_all, fs::perm_options::replace);

  startServer();
  ASSERT_FALSE(HasFatalFailure());
  // Checked as soon as startServer returns, so the cleaning must be finished by the time the
  // server counts as started.
  EXPECT_FALSE(fs::exists(buildFolder));
  EXPECT_FALSE(fs::exists(devicectlOutput));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(notes));
  EXPECT_TRUE(fs::exists(notAnAsset));
}

// What stands at the lock's path decides nothing: a lock that cannot be taken stops the start.
TEST(ProgramLockIntegration, ALockThatCannotBeTakenRefusesToStart) {
  const auto program = (binaryDir / "LarkspireServer" / "Shell" / "larkspire-server").string();
  larktest::TempDir dir;
  const auto data = dir / "data" / "LarkspireServer";
  const auto lock = data / "instance.lock";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string reason;
  };
  // Opening a link without following it fails with ELOOP, and opening a folder for writing with
  // EISDIR. Taking the texts from strerror keeps the expectation in step with the system's own
  // wording.
  const std::vector<Case> cases = {
      {"a link", [&] { fs::create_symlink(dir / "elsewhere", lock); }, std::strerror(ELOOP)},
      {"a folder", [&] { fs::create_directories(lock); }, std::strerror(EISDIR)},
  };
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", (dir / "data").string()},
                                                  {"XDG_CONFIG_HOME", (dir / "config").string()},
                                                  {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
                                                  {"LARKSPIRE_KEYCHAIN", "file"},
                                                  {"LARKSPIRE_LOG_STDERR", "1"},
                                                  {"LARKSPIRE_UPDATE_URL", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases plant something at the same path, so the folder is emptied first. Otherwise the
    // second could not make its folder where the link stands.
    fs::remove_all(data);
    fs::create_directories(data);
    c.plant();
    const auto output = dir / ("out-" + c.name);
    // Status 3 sets this refusal apart from a wrong command line, which ends with 2. A program
    // still running after 10 seconds gives an empty result, which does not equal 3 either.
    EXPECT_EQ(runToEnd({program, "--headless"}, env, output, 10s), 3);
    EXPECT_EQ(readText(output), "Larkspire cannot make sure that it runs only once: could not lock " + lock.string() +
                                    ": " + c.reason + ".\n");
  }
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
    // Each of these options must end the program by itself; one that went on to run as a server
    // would exceed the 10 seconds and give no status.
    auto status = waitFor(spawn(args, {}, output), 10s);
    EXPECT_EQ(status, c.status) << c.args[0];
    EXPECT_NE(readText(output).find(c.expected), std::string::npos) << readText(output);
  }
}

}  // namespace

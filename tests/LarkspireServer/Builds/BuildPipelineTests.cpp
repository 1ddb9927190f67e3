#include "LarkspireServer/Builds/BuildPipeline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <thread>

#include "tests/support/FakeRemoteDeployer.hpp"
#include "tests/support/PipelineUpdatePrinting.hpp"
#include "tests/support/StandinToolchain.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/TextLines.hpp"
#include "tests/support/XcodebuildOutputGenerator.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using lark::BuildPipeline;
using lark::PipelineUpdate;
using tw::BuildErrorCode;
using tw::BuildPhase;
using tw::DeployMode;
using tw::RequestedDeployMode;

constexpr const char* kUDID = "00008120-001A2C3E0E41401E";  // the stand-in's default device, "iPhone"

// Tells whether wanted is a subsequence of lines: other lines may stand between the matches, and
// each match uses up one line. In {"a", "x", "b"}, {"a", "b"} is found, but {"b", "a"} is not,
// because i has only reached 1 when the lines run out. An empty wanted gives true.
bool containsInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  std::size_t i = 0;
  for (const auto& line : lines)
    if (i < wanted.size() && line == wanted[i]) ++i;
  return i == wanted.size();
}

// One pipeline over the stand-in toolchain, run on a main loop that this thread drives.
class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() : runtime_(2) {
    fs::create_directories(dir_ / "Projects" / "App.xcodeproj");
    plan.buildID = tw::Uuid::random();
    plan.project.id = tw::Uuid::random();
    plan.project.path = (dir_ / "Projects" / "App.xcodeproj").string();
    plan.project.displayName = "App";
    plan.project.schemes = {"App"};
    plan.project.configurations = {"Debug", "Release"};
    plan.scheme = "App";
    plan.configuration = "Debug";
    plan.requestedMode = RequestedDeployMode::local;
    plan.deviceUDID = kUDID;
    plan.deviceName = "Anna's iPhone";
  }

  // The stop steps of 800 and 1500 milliseconds lie far below the 20 seconds that run() passes to
  // runAsync, so even a tool that has to be stopped the hard way can end within a test.
  lark::ProcessRunner runner() {
    lark::ProcessRunner::Timing timing;
    timing.exitGrace = std::chrono::milliseconds(300);
    timing.stop.terminateAfter = std::chrono::milliseconds(800);
    timing.stop.killAfter = std::chrono::milliseconds(1500);
    return lark::ProcessRunner(runtime_.background(), timing);
  }

  // Each call opens a new writer on the same path, and the writer replaces old content, so the log
  // holds only the latest pipeline's lines. The header is two lines, the title and an empty one.
  // The gathered updates and icons are not cleared here; a test that runs two builds clears what
  // it wants to judge afresh.
  std::shared_ptr<BuildPipeline> make() {
    log_ = std::make_shared<lark::BuildLogWriter>(logFile(), std::vector<std::string>{"Larkspire log", ""});
    BuildPipeline::Environment env{.main = runtime_.main(),
                                   .strand = runtime_.makeStrand(),
                                   .runner = runner(),
                                   .tools = toolchain.paths(),
                                   .workFolder = dir_ / "work",
                                   .computerName = [] { return std::string("Studio"); },
                                   .flushInterval = flushInterval};
    // Both callbacks append to plain vectors without a lock. That holds only because they run on
    // the thread that drives the main loop and later reads the vectors, which the thread ID check
    // enforces.
    auto report = [this](const PipelineUpdate& update) {
      EXPECT_EQ(std::this_thread::get_id(), mainThread_);
      updates.push_back(update);
      updateTimes.push_back(std::chrono::steady_clock::now());
      // Called after the update is stored, so a hook that cancels the build finds its own
      // triggering update already in the list.
      if (onUpdate) onUpdate(update);
    };
    BuildPipeline::OnAppIcon icon;
    if (wantIcon)
      icon = [this](const tw::Bytes& png) {
        EXPECT_EQ(std::this_thread::get_id(), mainThread_);
        icons.push_back(png);
      };
    return std::make_shared<BuildPipeline>(plan, log_, stats, remote, remoteReason, report, icon, env);
  }

  // The build runs on the pipeline's own executor while this thread drives the main loop and so
  // receives the callbacks. The slot of the fixture's signal is bound to the spawned run, which
  // lets cancel.emit() from inside an update callback reach the build.
  tw::BuildResult run(const std::shared_ptr<BuildPipeline>& pipeline) {
    // The pipeline and the signal are parameters, not captures: a coroutine keeps its parameters
    // in its own frame, while captures live in the lambda object. The frame therefore shares
    // ownership of the pipeline until the run is over.
    auto task = [](std::shared_ptr<BuildPipeline> p, asio::cancellation_signal* signal) -> tw::Task<tw::BuildResult> {
      co_return co_await asio::co_spawn(p->executor(), p->run(),
                                        asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
    };
    return larktest::runAsync(runtime_.mainLoop(), task(pipeline, &cancel), std::chrono::seconds(20));
  }

  fs::path logFile() const { return dir_ / "build.log"; }
  std::vector<std::string> logLines() const { return larktest::splitLines(larktest::readText(logFile())); }
  std::vector<std::string> reportedLines() const {
    std::vector<std::string> out;
    for (const auto& u : updates) out.insert(out.end(), u.newLogLines.begin(), u.newLogLines.end());
    return out;
  }
  // Folds neighbouring updates of one phase into one entry. A phase that returns after another is
  // listed again: building, building, linking, building gives building, linking, building.
  std::vector<BuildPhase> phases() const {
    std::vector<BuildPhase> out;
    for (const auto& u : updates)
      if (out.empty() || out.back() != u.phase) out.push_back(u.phase);
    return out;
  }
  // Empty when no update carried the phase, which can mean that the phase was never entered or
  // that it was over before an update went out.
  std::optional<PipelineUpdate> firstUpdate(BuildPhase phase) const {
    for (const auto& u : updates)
      if (u.phase == phase) return u;
    return std::nullopt;
  }
  std::vector<std::string> buildOutput(larktest::XcodebuildOutputGenerator::Options options) {
    larktest::XcodebuildOutputGenerator generator(options);
    return generator.run();
  }
  // Reads the whole schemes object, replaces one entry and writes it back, because set() is given
  // the complete value. Writing only the new entry would drop schemes set up earlier.
  void setScheme(const std::string& scheme, nlohmann::json setup) {
    auto schemes = toolchain.scenario().value("schemes", nlohmann::json::object());
    schemes[scheme] = std::move(setup);
    toolchain.set("schemes", schemes);
  }
  // Compares whole arguments, not parts of them: "build" finds the xcodebuild call with that
  // action, but not a call that merely has "build" inside a path or inside -showBuildSettings.
  std::vector<larktest::StandinToolchain::Invocation> invocationsOf(const std::string& word) const {
    std::vector<larktest::StandinToolchain::Invocation> out;
    for (const auto& i : toolchain.invocations())
      if (std::find(i.args.begin(), i.args.end(), word) != i.args.end()) out.push_back(i);
    return out;
  }

  // Declared first because stats takes its path from it: members are initialised in the order of
  // declaration and destroyed in reverse, so this one also outlives the others.
  larktest::TempDir dir_;
  tw::Runtime runtime_;
  larktest::StandinToolchain toolchain;
  lark::BuildPlan plan;
  lark::BuildStatsStore stats{dir_ / "build-stats.json"};
  std::shared_ptr<larktest::FakeRemoteDeployer> deployer = std::make_shared<larktest::FakeRemoteDeployer>();
  // Null means that no over-the-air delivery is on offer, and remoteReason is then the explanation
  // that appears in the log or the error. A test assigns deployer here to offer it.
  std::shared_ptr<lark::RemoteDeploying> remote;
  std::string remoteReason = "iCloud delivery is not set up.";
  // Short, so that the ticker reports even the brief steps of a build through the stand-ins.
  std::chrono::nanoseconds flushInterval = std::chrono::milliseconds(10);
  bool wantIcon = true;
  std::shared_ptr<lark::BuildLogWriter> log_;
  std::vector<PipelineUpdate> updates;
  std::vector<std::chrono::steady_clock::time_point> updateTimes;
  std::vector<tw::Bytes> icons;
  std::function<void(const PipelineUpdate&)> onUpdate;
  asio::cancellation_signal cancel;
  // Taken while the fixture is constructed, so run() has to be called from that same thread or the
  // checks in the callbacks fail.
  std::thread::id mainThread_ = std::this_thread::get_id();
};

// ---- pure parts ----------------------------------------------------------------------------------

TEST(BuildPipelineClosing, ErrorSuggestionAndNotes) {
  tw::BuildResult result;
  result.notes = {"first", "second"};
  EXPECT_EQ(BuildPipeline::closingLines(result), (std::vector<std::string>{"Note: first", "Note: second"}));
  result.error = tw::BuildError(BuildPhase::building, BuildErrorCode::compileError, "2 errors", "Fix them.");
  EXPECT_EQ(
      BuildPipeline::closingLines(result),
      (std::vector<std::string>{"compileError: 2 errors", "Suggestion: Fix them.", "Note: first", "Note: second"}));
  // Without a suggestion its line is left out altogether, not written with an empty text.
  result.error->suggestion.reset();
  result.notes.clear();
  EXPECT_EQ(BuildPipeline::closingLines(result), (std::vector<std::string>{"compileError: 2 errors"}));
}

// ---- the frame's reporting, without subprocesses -----------------------------------------------------

TEST_F(PipelineTest, CreatesItsWorkDirectory) {
  auto p = make();
  // The folder must exist as soon as the pipeline is constructed; run() has not been called here.
  EXPECT_TRUE(fs::is_directory(p->workDirectory()));
  EXPECT_EQ(p->workDirectory(), dir_ / "work" / plan.buildID.string());
}

// ---- end to end through the stand-ins ------------------------------------------------------------------

using BuildPipelineIntegration = PipelineTest;

TEST_F(BuildPipelineIntegration, LocalBuildInstallsAndLaunches) {
  setScheme("App", {{"build",
                     {{"output", buildOutput({.targets = 1, .filesPerTarget = 12, .packages = 1})},
                      {"app",
                       {{"infoPlist",
                         {{"CFBundleDisplayName", "Demo"},
                          {"CFBundleShortVersionString", "2.1"},
                          {"CFBundleVersion", "7"},
                          {"CFBundleIdentifier", "com.example.demo"}}}}}}}});
  auto p = make();
  // Fetched before the run because the path is needed twice afterwards: to check that the folder
  // is gone, and to rebuild the result bundle argument of the expected command.
  const auto work = p->workDirectory();
  auto result = run(p);

  ASSERT_TRUE(result.success) << (result.error ? result.error->summary : "");
  EXPECT_EQ(result.phase, BuildPhase::succeeded);
  EXPECT_EQ(result.deployMode, DeployMode::local);
  EXPECT_EQ(result.app, (tw::BuiltAppInfo{"com.example.demo", "2.1", "7", "Demo", std::nullopt}));
  EXPECT_TRUE(result.notes.empty());
  EXPECT_FALSE(fs::exists(work));

  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().phase, BuildPhase::succeeded);
  EXPECT_EQ(updates.back().detail, "Installed Demo 2.1 (7)");
  EXPECT_EQ(updates.back().progress, 1.0);
  EXPECT_EQ(updates.front().phase, BuildPhase::preparing);
  // Each phase enters at a fixed value: preparing at 0.01, building at 0.02, installing at 0.8 and
  // launching at 0.95, with 1.0 left for success.
  EXPECT_EQ(updates.front().progress, 0.01);
  EXPECT_EQ(updates.front().detail, "Checking device…");
  EXPECT_EQ(firstUpdate(BuildPhase::building)->progress, 0.02);
  EXPECT_EQ(firstUpdate(BuildPhase::installing)->progress, 0.8);
  EXPECT_EQ(firstUpdate(BuildPhase::installing)->detail, "Locating the built app…");
  EXPECT_EQ(firstUpdate(BuildPhase::launching)->progress, 0.95);
  EXPECT_EQ(firstUpdate(BuildPhase::launching)->detail, "Launching Demo…");
  bool installingShown = false;
  for (const auto& u : updates) {
    if (u.detail == "Installing Demo on Anna's iPhone…") {
      installingShown = true;
      EXPECT_EQ(u.progress, 0.82);
    }
    // The route is settled during preparing, so updates of that phase may still lack a mode. From
    // the next phase on it has to be there.
    if (u.phase != BuildPhase::preparing) {
      EXPECT_EQ(u.deployMode, DeployMode::local);
    }
  }
  EXPECT_TRUE(installingShown);
  auto order = phases();
  std::vector<BuildPhase> expectedOrder{BuildPhase::preparing, BuildPhase::building, BuildPhase::installing,
                                        BuildPhase::launching, BuildPhase::succeeded};
  // Matched as a subsequence, since linking or signing may show up between building and
  // installing.
  std::size_t matched = 0;
  for (auto ph : order)
    if (matched < expectedOrder.size() && ph == expectedOrder[matched]) ++matched;
  EXPECT_EQ(matched, expectedOrder.size());
  EXPECT_EQ(icons.size(), 1u);

  // The log and the reported lines hold the same lines, each once.
  auto log = logLines();
  // Guards the begin() + 2 below, which would run past the end of a shorter log. The two skipped
  // lines are the header written in make(), which is not reported through updates.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(log.begin() + 2, log.end()), reportedLines());
  const auto app = (toolchain.folder() / "DerivedData/App/Build/Products/Debug-iphoneos/App.app").string();
  EXPECT_TRUE(containsInOrder(
      log, {"Deploying to iPhone (iPhone15,4, OS 17.5) via devicectl.", "", "** BUILD SUCCEEDED **", "",
            "Built app: " + app, "Bundle ID: com.example.demo, version 2.1 (7)",
            "$ xcrun devicectl device install app --device " + std::string(kUDID) + " " + app, "Installed.",
            "$ xcrun devicectl device process launch --device " + std::string(kUDID) +
                " --terminate-existing com.example.demo",
            "Launched."}));
  EXPECT_EQ(log[log.size() - 2], "");
  EXPECT_EQ(log.back(), "=== SUCCEEDED ===");

  // The exact build command.
  auto builds = invocationsOf("build");
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0].tool, "xcrun");
  // Compares the full argument list, so a flag added, dropped or moved in the pipeline has to be
  // matched here. The destination names one device by its UDID, unlike the generic one of the
  // over-the-air builds.
  EXPECT_EQ(builds[0].args,
            (std::vector<std::string>{"xcodebuild", "-project", plan.project.path, "-scheme", "App", "-configuration",
                                      "Debug", "-destination", "id=" + std::string(kUDID), "-allowProvisioningUpdates",
                                      "-hideShellScriptEnvironment", "-resultBundlePath",
                                      (work / "build.xcresult").string(), "build"}));

  // The task count is kept for the next build of the same key, in the file by the time the build ends.
  const auto key = plan.project.id.string() + "|App|Debug|device";
  ASSERT_TRUE(stats.count(key));
  EXPECT_GT(*stats.count(key), 0);
  // A second store opened on the same file sees only what has been written out, so this fails if
  // the count is still just in the memory of stats.
  EXPECT_EQ(lark::BuildStatsStore(stats.fileURL()).count(key), stats.count(key));
}

// The first run exists only to leave a task count under the key. The second finds it and can turn
// finished tasks into a share of the whole; clearing the updates in between keeps the first run's
// values out of the check.
TEST_F(BuildPipelineIntegration, KnownTaskCountDrivesProgress) {
  setScheme("App", {{"build", {{"output", buildOutput({.targets = 2, .filesPerTarget = 20, .packages = 0})}}}});
  run(make());
  const auto key = plan.project.id.string() + "|App|Debug|device";
  ASSERT_TRUE(stats.count(key));
  updates.clear();
  run(make());
  std::vector<double> building;
  // Linking and signing share the progress range of building, so the three are judged as one
  // series. Updates without a progress value are passed over.
  for (const auto& u : updates)
    if (u.phase == BuildPhase::building || u.phase == BuildPhase::linking || u.phase == BuildPhase::signing)
      if (u.progress) building.push_back(*u.progress);
  ASSERT_GE(building.size(), 2u);
  // The series opens with the entry value 0.02. All later values must lie between 0.05 and 0.79,
  // just under the 0.8 at which installing starts, and must not fall, or the shown progress would
  // jump back.
  EXPECT_EQ(building.front(), 0.02);
  for (std::size_t i = 1; i < building.size(); ++i) {
    EXPECT_GE(building[i], 0.05);
    EXPECT_LE(building[i], 0.79);
    EXPECT_GE(building[i], building[i - 1]);
  }
}

TEST_F(BuildPipelineIntegration, UpdatesAreThrottled) {
  // A fast stream of lines reaches the main loop in batches, each line once and in order.
  flushInterval = std::chrono::milliseconds(100);
  setScheme("App",
            {{"build",
              {{"output", buildOutput({.targets = 3, .filesPerTarget = 80, .packages = 2})}, {"lineDelay", 0.0004}}}});
  auto p = make();
  auto result = run(p);
  ASSERT_TRUE(result.success);
  auto log = logLines();
  EXPECT_EQ(std::vector<std::string>(log.begin() + 2, log.end()), reportedLines());
  // Less than one update per five log lines: a log of 500 lines allows 99 updates at most.
  EXPECT_LT(updates.size(), log.size() / 5);
  // Between two updates of one phase the throttle interval passed, but for the forced flushes
  // of phase changes, which send at once.
  int early = 0;
  for (std::size_t i = 1; i < updates.size(); ++i)
    if (updates[i].phase == updates[i - 1].phase && updateTimes[i] - updateTimes[i - 1] < flushInterval * 0.9) ++early;
  EXPECT_LE(early, 3);
}

TEST_F(BuildPipelineIntegration, CompileFailure) {
  setScheme(
      "App",
      {{"build", {{"output", buildOutput({.targets = 1, .filesPerTarget = 10, .compilerErrors = 2, .fails = true})}}}});
  auto p = make();
  auto result = run(p);
  ASSERT_FALSE(result.success);
  EXPECT_EQ(result.phase, BuildPhase::failed);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, BuildErrorCode::compileError);
  EXPECT_EQ(result.error->compilerErrors.size(), 2u);
  EXPECT_EQ(result.deployMode, DeployMode::local);
  EXPECT_EQ(updates.back().phase, BuildPhase::failed);
  EXPECT_EQ(updates.back().detail, result.error->summary);
  // The failed update carries no progress at all, not the last value reached.
  EXPECT_FALSE(updates.back().progress);
  auto log = logLines();
  auto closing = BuildPipeline::closingLines(result);
  // Puts the empty line and the status line before the closing lines, as they stand in the log.
  // The first closing line, with the error code and summary, thereby moves to index 2.
  closing.insert(closing.begin(), {"", "=== FAILED ==="});
  ASSERT_GE(log.size(), closing.size());
  // Compares the very end of the log, so nothing may follow the closing lines. The size check
  // before it keeps the iterator arithmetic inside the vector.
  EXPECT_EQ(std::vector<std::string>(log.end() - std::ptrdiff_t(closing.size()), log.end()), closing);
  EXPECT_EQ(closing[2], "compileError: " + result.error->summary);
  // Nothing was installed and nothing was counted for the next build.
  EXPECT_TRUE(invocationsOf("install").empty());
  EXPECT_FALSE(stats.count(plan.project.id.string() + "|App|Debug|device"));
  EXPECT_FALSE(fs::exists(p->workDirectory()));
}

TEST_F(BuildPipelineIntegration, CancelWhileXcodebuildRuns) {
  setScheme("App", {{"build",
                     {{"output", buildOutput({.targets = 1, .filesPerTarget = 60, .packages = 0})},
                      {"lineDelay", 0.01},
                      {"interruptOutput", {"Cancelling build…", "** BUILD INTERRUPTED **"}},
                      {"interruptLineDelay", 0.05}}}});
  bool cancelled = false;
  // Cancels at the first reported compile line, a point where xcodebuild is known to be running
  // and, with 60 files and a delay per line, still has output to come. The flag makes this happen
  // once, since updates go on arriving while the interrupted tool prints its last lines.
  onUpdate = [&](const PipelineUpdate& u) {
    if (cancelled) return;
    for (const auto& line : u.newLogLines)
      if (line.starts_with("SwiftCompile")) {
        cancelled = true;
        cancel.emit(asio::cancellation_type::terminal);
        return;
      }
  };
  auto p = make();
  auto result = run(p);
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.phase, BuildPhase::cancelled);
  ASSERT_TRUE(result.error);
  // The error keeps the phase in which the build was stopped, while the result's own phase says
  // cancelled.
  EXPECT_EQ(*result.error, tw::BuildError(BuildPhase::building, BuildErrorCode::cancelled, "The build was cancelled."));
  // The log lines are compared with themselves and so play no part. What counts is the phase, the
  // missing progress, the detail and the mode.
  EXPECT_EQ(updates.back(), (PipelineUpdate{BuildPhase::cancelled, std::nullopt, "Cancelled", DeployMode::local,
                                            updates.back().newLogLines}));
  auto log = logLines();
  // What xcodebuild printed after the interrupt is still in the log, before the closing lines.
  EXPECT_TRUE(containsInOrder(log, {"Cancelling build…", "** BUILD INTERRUPTED **", "",
                                    "=== CANCELLED ===", "cancelled: The build was cancelled."}));
  EXPECT_EQ(log.back(), "cancelled: The build was cancelled.");
  EXPECT_TRUE(invocationsOf("-showBuildSettings").empty());
  EXPECT_FALSE(fs::exists(p->workDirectory()));
}

// By the time the launch fails the app is already on the device, so the build still counts as a
// success and the failure is passed on as a note.
TEST_F(BuildPipelineIntegration, LockedDeviceAtLaunchStillSucceeds) {
  toolchain.set("devicectl", {{"launch",
                               {{"errors",
                                 {{{"domain", "com.apple.dt.CoreDeviceError"},
                                   {"code", 10002},
                                   {"description",
                                    "Unable to launch com.example.App because the device was not, or could not be, "
                                    "unlocked."},
                                   {"codeDescription", "Locked"}}}}}}});
  auto result = run(make());
  ASSERT_TRUE(result.success) << (result.error ? result.error->summary : "");
  ASSERT_EQ(result.notes.size(), 1u);
  EXPECT_TRUE(result.notes[0].starts_with("Installed, but the app could not be launched: ")) << result.notes[0];
  EXPECT_EQ(updates.back().detail, "Installed App 1.0 (1)");
  auto log = logLines();
  EXPECT_EQ(log.back(), "Note: " + result.notes[0]);
  EXPECT_TRUE(containsInOrder(log, {"Installed.",
                                    "devicectl: Unable to launch com.example.App because the device was "
                                    "not, or could not be, unlocked.",
                                    "=== SUCCEEDED ==="}));
  EXPECT_EQ(std::count(log.begin(), log.end(), "Launched."), 0);
}

// Here the description does not mention the lock, so the expected sentence about it has to come
// from the error's code or its codeDescription. The previous test covers a description that names
// the cause itself.
TEST_F(BuildPipelineIntegration, LockedDeviceNoteText) {
  toolchain.set("devicectl", {{"launch",
                               {{"errors",
                                 {{{"domain", "com.apple.dt.CoreDeviceError"},
                                   {"code", 10002},
                                   {"description", "The operation couldn’t be completed."},
                                   {"codeDescription", "Locked"}}}}}}});
  auto result = run(make());
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.notes, std::vector<std::string>{"Installed, but the app could not be launched: The device is "
                                                   "locked. Unlock the device and open App yourself."});
}

// Unlike a failed launch, a refused install ends the build: the error belongs to the installing
// phase, and no launch command may follow.
TEST_F(BuildPipelineIntegration, InstallRefused) {
  toolchain.set("devicectl", {{"install",
                               {{"errors",
                                 {{{"domain", "com.apple.dt.CoreDeviceError"},
                                   {"code", 3002},
                                   {"description", "Failed to install the app on the device."},
                                   {"failureReason", "The application could not be verified."}}}}}}});
  auto result = run(make());
  ASSERT_FALSE(result.success);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->phase, BuildPhase::installing);
  EXPECT_TRUE(invocationsOf("launch").empty());
  auto log = logLines();
  EXPECT_TRUE(containsInOrder(log, {"devicectl: Failed to install the app on the device.", "", "=== FAILED ==="}));
  EXPECT_EQ(std::count(log.begin(), log.end(), "Installed."), 0);
}

TEST_F(BuildPipelineIntegration, DeviceRefusals) {
  // Starts from a listed device with only the basic fields; update() then adds the given keys and
  // overwrites those already present, so a case names only what differs.
  const auto device = [](nlohmann::json extra) {
    nlohmann::json d = {{"udid", kUDID}, {"name", "iPhone"}, {"osVersion", "17.5"}};
    d.update(extra);
    return d;
  };
  // ready decides whether an over-the-air deployer is offered. An empty logLine means that no
  // extra line is looked for, whereas an empty suggestion would be compared as it is, so the error
  // would have to have none.
  struct Case {
    const char* name;
    nlohmann::json devices;
    RequestedDeployMode mode;
    bool ready;
    BuildErrorCode code;
    std::string summary;
    std::optional<std::string> suggestion;
    std::optional<std::string> logLine;
  };
  const std::string reach =
      "Unlock the device and make sure it is on the same network as the Mac (or connected by cable).";
  // The second case has two faults at once and fixes their order: Developer Mode is reported
  // before the missing pairing. The last two cases differ only in ready: the hint to request an
  // over-the-air build is added only if a deployer could carry it out.
  const Case cases[] = {
      {"not listed, auto, not ready", nlohmann::json::array(), RequestedDeployMode::automatic, false,
       BuildErrorCode::deviceNotFound, "Anna's iPhone is not known to Studio.", reach,
       "Over-the-air fallback not possible: iCloud delivery is not set up."},
      {"developer mode off and not paired",
       nlohmann::json::array({device({{"developerMode", "disabled"}, {"pairingState", "unpaired"}})}),
       RequestedDeployMode::local, true, BuildErrorCode::developerModeDisabled,
       "Developer Mode is turned off on iPhone.",
       "On the device open Settings → Privacy & Security → Developer Mode, turn it on and restart.", std::nullopt},
      {"not paired", nlohmann::json::array({device({{"pairingState", "unpaired"}})}), RequestedDeployMode::automatic,
       false, BuildErrorCode::deviceNotPaired, "iPhone is not paired with Studio.",
       "Connect it once with a cable, tap Trust, and open it in Xcode's Devices window.", std::nullopt},
      {"unreachable, local, ready", nlohmann::json::array({device({{"tunnelState", "unavailable"}})}),
       RequestedDeployMode::local, true, BuildErrorCode::deviceNotFound, "iPhone is not reachable from Studio.",
       reach + " Alternatively request an over-the-air (remote) build.", std::nullopt},
      {"unreachable, local, not ready", nlohmann::json::array({device({{"tunnelState", "unavailable"}})}),
       RequestedDeployMode::local, false, BuildErrorCode::deviceNotFound, "iPhone is not reachable from Studio.", reach,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    toolchain.set("devices", c.devices);
    // All cases share one fixture, so calls and updates of the previous case are dropped here.
    // Otherwise the checks below would judge them again.
    toolchain.clearLog();
    updates.clear();
    plan.requestedMode = c.mode;
    deployer->reason = c.ready ? std::nullopt : std::optional<std::string>("iCloud is off.");
    // When ready is false the pipeline gets no deployer at all, so the reason in the first case's
    // log line is remoteReason and not the text set on the deployer above.
    remote = c.ready ? std::shared_ptr<lark::RemoteDeploying>(deployer) : nullptr;
    auto result = run(make());
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.phase, BuildPhase::failed);
    EXPECT_EQ(*result.error, tw::BuildError(BuildPhase::preparing, c.code, c.summary, c.suggestion));
    // The refusal comes before a route is chosen, so neither the result nor any update may claim
    // one.
    EXPECT_FALSE(result.deployMode);
    for (const auto& u : updates) EXPECT_FALSE(u.deployMode);
    EXPECT_EQ(updates.back().detail, c.summary);
    auto log = logLines();
    if (c.logLine) {
      EXPECT_TRUE(containsInOrder(log, {*c.logLine}));
    }
    EXPECT_TRUE(containsInOrder(log, {"=== FAILED ===", std::string(tw::rawValue(c.code)) + ": " + c.summary}));
    EXPECT_TRUE(invocationsOf("build").empty());
  }
}

// With automatic mode and a deployer on offer, a device list that fails is treated like an
// unreachable device: the failure is logged and the build goes over the air instead of stopping.
TEST_F(BuildPipelineIntegration, FailingDeviceListFallsBackOverTheAir) {
  toolchain.set("devicectl", {{"list",
                               {{"errors",
                                 {{{"domain", "com.apple.dt.CoreDeviceError"},
                                   {"code", 1},
                                   {"description", "The device service is not running."}}}}}}});
  plan.requestedMode = RequestedDeployMode::automatic;
  remote = deployer;
  auto p = make();
  // The result is not looked at. The test is about the route chosen, which it reads from the
  // reporter and from the commands that were run.
  run(p);
  const std::string note =
      "Anna's iPhone is not reachable from Studio via devicectl, so the app is installed over the air instead.";
  EXPECT_EQ(p->reporter().notes(), std::vector<std::string>{note});
  EXPECT_EQ(p->reporter().deployMode(), DeployMode::remote);
  EXPECT_TRUE(containsInOrder(logLines(), {"devicectl list devices failed: The device service is not running.", note}));
  auto builds = invocationsOf("build");
  ASSERT_EQ(builds.size(), 1u);
  // An over-the-air build is made for the platform, not for one connected device, so no UDID
  // appears in the destination.
  EXPECT_TRUE(containsInOrder(builds[0].args, {"-destination", "generic/platform=iOS"}));
  EXPECT_TRUE(invocationsOf("install").empty());
}

TEST_F(BuildPipelineIntegration, RemoteRequestedWithoutDeployer) {
  plan.requestedMode = RequestedDeployMode::remote;
  // The reason is appended as it is, so an empty one leaves a summary that ends in a colon and a
  // space. The remote deployer keeps its default of null, which is what makes the request fail.
  remoteReason = "";
  auto result = run(make());
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, tw::BuildError(BuildPhase::preparing, BuildErrorCode::cloudKitUnavailable,
                                          "Over-the-air install is not available: "));
  EXPECT_TRUE(toolchain.invocations().empty());  // no device listing, no build
}

// Without a UDID the Mac cannot address the device, so automatic mode goes over the air. For a
// Vision Pro the pipeline first asks for the visionOS build settings and, finding no native app,
// builds for iOS.
TEST_F(BuildPipelineIntegration, VisionProWithoutNativeAppBuildsTheIPadApp) {
  plan.requestedMode = RequestedDeployMode::automatic;
  plan.deviceUDID.reset();
  plan.isForVisionPro = true;
  remote = deployer;
  auto p = make();
  run(p);
  EXPECT_EQ(deployer->checks(), 1);
  auto log = logLines();
  EXPECT_TRUE(containsInOrder(log, {"App has no native visionOS app; building the iPad app."}));
  auto builds = invocationsOf("build");
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_TRUE(containsInOrder(builds[0].args, {"-destination", "generic/platform=iOS"}));
  // The probe is found by its destination. It only queries settings and passes no build action,
  // which is why the check above still counts a single build.
  auto probes = invocationsOf("generic/platform=visionOS");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].args.back(), "-showBuildSettings");
  ASSERT_TRUE(firstUpdate(BuildPhase::building));
  EXPECT_EQ(firstUpdate(BuildPhase::building)->deployMode, DeployMode::remote);
  EXPECT_EQ(p->reporter().notes(),
            std::vector<std::string>{"The Mac does not know which device this is (connect it to the Mac "
                                     "by cable once), so the app is installed over the air."});
}

TEST_F(BuildPipelineIntegration, SchemeWithoutAppTarget) {
  plan.scheme = "Kit";
  // The scheme's only target is a framework, so the build leaves no app behind to install.
  setScheme(
      "Kit",
      {{"targets",
        {{{"name", "Kit"}, {"wrapperExtension", "framework"}, {"productType", "com.apple.product-type.framework"}}}}});
  auto result = run(make());
  ASSERT_TRUE(result.error);
  // The error carries the installing phase although its code is buildFailed: looking for the built
  // app is the first step of installing, and that is where its absence is noticed.
  EXPECT_EQ(*result.error, tw::BuildError(BuildPhase::installing, BuildErrorCode::buildFailed,
                                          "The scheme Kit does not build an app for this device.",
                                          "Choose a scheme whose target is an iOS or visionOS application."));
  auto log = logLines();
  EXPECT_TRUE(
      containsInOrder(log, {"=== FAILED ===", "buildFailed: The scheme Kit does not build an app for this device.",
                            "Suggestion: Choose a scheme whose target is an iOS or visionOS application."}));
  EXPECT_TRUE(invocationsOf("install").empty());
}

}  // namespace

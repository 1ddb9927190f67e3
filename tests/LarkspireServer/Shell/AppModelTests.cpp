/*
 * Checks how AppModel builds its services, starts them and shuts them down, with fakes for the
 * toolchain check, the device list and the sleep inhibitor. Steps announced by the model and by
 * the fakes go into one shared `trace`, so tests can compare creation and start order. Work posted
 * to the main loop runs only when a test turns it, which lets tests look at the state both before
 * and after. The build tests add a project file and submit jobs, then check that shutDown leaves
 * none of them running or waiting.
 */
#include "LarkspireServer/Shell/AppModel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "LarkspireServer/Cloud/CloudKitConfig.hpp"
#include "LarkspireServer/Host/StoragePaths.hpp"
#include "LarkspireServer/Host/UserDefaults.hpp"
#include "LarkspireServer/MenuBar/Model/MenuBarSnapshot.hpp"
#include "LarkspireServer/Shell/MenuBarBridge.hpp"
#include "tests/LarkspireServer/Builds/BuildServiceTestSupport.hpp"
#include "tests/support/FakeIdleSleepInhibitor.hpp"
#include "tests/support/StandinToolchain.hpp"
#include "tests/support/TestSupport.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Holds what an AppModel needs and the record of what it did. make() is called by the tests and
// not by the constructor, so options and defaults can be changed first; the model reads both while
// it is being constructed.
class AppModelTest : public ::testing::Test {
 protected:
  AppModelTest() : dir(larktest::makeTempDir("app-model")), defaults(dir / "defaults.json") {
    // Every test starts without state files.
    std::error_code ec;
    fs::remove_all(lark::applicationSupportFolder(), ec);
    fs::create_directories(lark::applicationSupportFolder(), ec);
    // No relay address: the relay host stays off the network.
    defaults.set(lark::defaults_key::relayURL, "");
  }
  ~AppModelTest() override {
    // The model goes first, while the pool, defaults and inhibitor it was given still exist; then
    // the loop runs what its teardown posted, and only then are the files removed.
    model.reset();
    larktest::drain(io);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  lark::AppModel::Options options() {
    lark::AppModel::Options o;
    o.defaults = &defaults;
    o.inhibitor = inhibitor;
    o.trace = [this](std::string_view step) { trace.emplace_back(step); };
    o.checkToolchain = [this]() -> tw::Task<lark::ToolchainStatus> {
      trace.emplace_back("toolchain.checked");
      co_return toolchainResult;
    };
    o.listDevices = [this]() -> tw::Task<std::vector<tw::DeviceInfo>> {
      trace.emplace_back("devices.listed");
      co_return std::vector<tw::DeviceInfo>{};
    };
    // An updater without a manifest address is off.
    o.updater.bundle = lark::Bundle(std::nullopt, {});
    o.relay.keychainService = "test.app-model.relay-identity";
    return o;
  }
  void make() { make(options()); }
  void make(lark::AppModel::Options o) {
    // The new model is constructed before the assignment destroys the old one, so a test that
    // makes a second model resets the first beforehand.
    model = std::make_unique<lark::AppModel>(io, pool.get_executor(), std::move(o));
  }
  // Whatever is ready runs however late this thread gets to it, then the loop runs a while more.
  void spin() {
    io.restart();
    io.poll();
    io.run_for(std::chrono::milliseconds(50));
  }
  std::size_t count(const std::string& step) const { return std::count(trace.begin(), trace.end(), step); }
  // A step that never happened gives trace.size(), which is greater than any real position, so
  // check count() before comparing positions.
  std::ptrdiff_t at(const std::string& step) const {
    return std::find(trace.begin(), trace.end(), step) - trace.begin();
  }

  asio::io_context io;
  asio::thread_pool pool{2};
  fs::path dir;
  lark::UserDefaults defaults;
  std::shared_ptr<larktest::FakeIdleSleepInhibitor> inhibitor = std::make_shared<larktest::FakeIdleSleepInhibitor>();
  lark::ToolchainStatus toolchainResult;
  std::vector<std::string> trace;
  std::unique_ptr<lark::AppModel> model;
};

TEST_F(AppModelTest, CreatesTheServicesInOrderAndHooksTheCatalogLast) {
  make();
  const std::vector<std::string> expected = {"projects",      "devices", "deviceMappings", "resolver",       "logs",
                                             "builds",        "cloud",   "history",        "sleepPreventer", "updater",
                                             "pairedDevices", "relay",   "catalogHook"};
  // Compares the whole trace, so an added, missing or moved step fails. The hook comes after the
  // relay because a catalog change is passed on to it.
  EXPECT_EQ(trace, expected);
  EXPECT_FALSE(model->started());
  EXPECT_TRUE(model->projects.onCatalogChange);
}

TEST_F(AppModelTest, StartsOnceAndTheThreeTasksRunAfterTheThreeStarts) {
  make();
  trace.clear();
  model->start();
  // Nothing of the tasks has run before start returns.
  EXPECT_EQ(trace, (std::vector<std::string>{"cloud.start", "relay.start", "updater.start"}));
  // Repeated once before the loop has turned and once after; neither call may add a second entry
  // for a step.
  model->start();
  spin();
  model->start();
  spin();

  const std::vector<std::string> steps{"cloud.start",         "relay.start",     "updater.start",     "toolchain.check",
                                       "projects.refreshAll", "devices.refresh", "toolchain.checked", "devices.listed"};
  // The tasks take a few turns of the main loop.
  larktest::runUntil(io,
                     [&] { return std::all_of(steps.begin(), steps.end(), [&](auto& s) { return count(s) > 0; }); });
  for (const auto& step : steps) EXPECT_EQ(count(step), 1u) << step;
  for (const char* task : {"toolchain.check", "projects.refreshAll", "devices.refresh"})
    EXPECT_GT(at(task), at("updater.start")) << task;
  EXPECT_TRUE(model->started());
  EXPECT_EQ(model->relay->state.get(), lark::RelayTransport::State::notConfigured());
  EXPECT_TRUE(model->toolchain().get().has_value());
}

// One bundle, read by the model, is the one every service that reads a bundle is given.
TEST_F(AppModelTest, HandsItsBundleToTheServices) {
  auto o = options();
  // options() gave the updater an empty bundle of its own; without one it takes the model's.
  o.updater.bundle.reset();
  o.bundle = lark::Bundle(std::nullopt, {{"CFBundleShortVersionString", "7.1"},
                                         {"CFBundleVersion", "71"},
                                         {"TWRelayURL", "wss://relay.bundle.test"},
                                         {"TWCloudKitContainerID", "iCloud.test.Bundle"},
                                         {"TWUpdateURL", "https://updates.bundle.test/manifest.json"}});
  // The fixture stored an empty relay address, which has to go so that the one in the bundle is
  // used.
  defaults.remove(lark::defaults_key::relayURL);
  make(std::move(o));
  EXPECT_EQ(model->relay->relayURL(), "wss://relay.bundle.test");
  EXPECT_EQ(model->cloud->config().containerID, "iCloud.test.Bundle");
  EXPECT_EQ(model->updater->bundle().shortVersion(), "7.1");
  EXPECT_TRUE(model->updater->isConfigured());
}

TEST_F(AppModelTest, MissingStateFilesGiveEmptyStoresAndNoError) {
  make();
  model->start();
  spin();
  EXPECT_TRUE(model->deviceMappings.mappings.get().empty());
  EXPECT_TRUE(model->pairedDevices.devices.get().empty());
  EXPECT_TRUE(model->history.summaries().empty());
  EXPECT_TRUE(model->projects.projects.get().empty());
  EXPECT_NE(model->cloud->state.get().kind(), lark::CloudFiles::State::Kind::failed);
  // Nothing was set aside as unreadable.
  std::error_code ec;
  // With the error code, a folder that can't be opened gives an empty loop and no exception.
  for (const auto& entry : fs::directory_iterator(lark::applicationSupportFolder(), ec))
    EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
}

TEST_F(AppModelTest, LoadsTheDeviceMappingsAndPairedDevicesItFinds) {
  fs::create_directories(lark::applicationSupportFolder());
  // The file has to be there before make(), since the mappings are loaded during construction; the
  // check below needs no start() and no turn of the loop.
  larktest::writeText(lark::deviceMappingsFileURL(),
                      R"({"install-1": {"installationID": "install-1", "udid": "00008110-1", "deviceName": "Phone",
                          "model": "iPhone15,2"}})");
  make();
  EXPECT_EQ(model->deviceMappings.mappings.get().size(), 1u);
}

TEST_F(AppModelTest, KeepMacAwakeHoldsTheInhibitorRightAfterConstruction) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    // The old model is gone before its inhibitor is replaced, and the new inhibitor starts with
    // nothing held, so the count belongs to this round alone.
    model.reset();
    inhibitor = std::make_shared<larktest::FakeIdleSleepInhibitor>();
    defaults.set(lark::defaults_key::keepMacAwake, on);
    make();
    EXPECT_EQ(inhibitor->held.size(), on ? 1u : 0u);
    EXPECT_EQ(model->sleepPreventer.holdsAssertion(), on);
  }
}

TEST_F(AppModelTest, ToolchainNotifiesOnlyOnARealChange) {
  make();
  int notified = 0;
  auto token = model->toolchain().observe([&](const auto&) { ++notified; });
  lark::ToolchainStatus status{.developerDirectory = "/Applications/Xcode.app", .xcodeVersion = "15.3", .problems = {}};

  // The value starts out empty, so setting it to empty again is no change. The first status brings
  // the count to 1, the same one again leaves it at 1, and a new list of problems makes it 2.
  model->setToolchain(std::nullopt);
  EXPECT_EQ(notified, 0);
  model->setToolchain(status);
  EXPECT_EQ(notified, 1);
  model->setToolchain(status);
  EXPECT_EQ(notified, 1);
  status.problems = {"Xcode's license has not been accepted."};
  model->setToolchain(status);
  EXPECT_EQ(notified, 2);
}

TEST_F(AppModelTest, CatalogChangeReachesNothingOnceTheRelayHostIsGone) {
  make();
  // A copy of the function, called once with the relay host alive and once after its reset; the
  // second call has to cope with that and do nothing.
  auto hook = model->projects.onCatalogChange;
  ASSERT_TRUE(hook);
  hook();  // a relay host without sessions: nothing to send, no failure
  model->relay.reset();
  hook();
  SUCCEED();
}

TEST_F(AppModelTest, TheWindowGetsASnapshotAfterEachChangeAndItsActionsRunOnTheMainLoop) {
  make();
  std::vector<lark::MenuBarSnapshot> published;
  bool quit = false;
  lark::MenuBarBridge bridge(
      *model, [&](const lark::MenuBarInputs& in) { published.push_back(lark::makeSnapshot(in)); },
      [&] { quit = true; });
  bridge.attach();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_FALSE(published.back().toolchainProblem);

  // Two changes in one turn of the loop make one snapshot, made from the values as they are then.
  lark::ToolchainStatus status{
      .developerDirectory = std::nullopt, .xcodeVersion = std::nullopt, .problems = {"No Xcode is selected."}};
  // Both changes only schedule a snapshot: the count stays at 1 until spin() and is then 2, not 3.
  model->setToolchain(status);
  model->sleepPreventer.setEnabled(true);
  EXPECT_EQ(published.size(), 1u);
  spin();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published.back().toolchainProblem, "No Xcode is selected.");
  EXPECT_TRUE(published.back().settings.preventSleep);

  // The window calls from its own thread; the call happens on the main loop.
  std::thread ui([&] {
    bridge.setPreventSleep(false);
    bridge.start();
    bridge.quit();
  });
  // The main loop is not running during the join, so the bridge's calls must return without
  // waiting for it. The checks right after show that prevent-sleep and start have not taken effect
  // yet.
  ui.join();
  EXPECT_TRUE(model->sleepPreventer.isEnabled());
  EXPECT_FALSE(model->started());
  spin();
  EXPECT_FALSE(model->sleepPreventer.isEnabled());
  EXPECT_TRUE(model->started());
  EXPECT_TRUE(quit);
  EXPECT_FALSE(published.back().settings.preventSleep);
}

// A model with one project ("App", scheme App, configuration Debug); its build files lie in the
// test's folder.
class AppModelBuildsTest : public AppModelTest {
 protected:
  const tw::Uuid projectID = *tw::Uuid::parse("5A3E1D0C-0B7A-4F1E-9C61-2D7F0A1B2C3D");

  void makeWithProject(lark::AppModel::Options o) {
    // The previous model has to be gone before the projects file is written, and the file must be
    // complete before make() loads it.
    model.reset();
    larktest::writeText(lark::projectsFileURL(),
                        nlohmann::json::array({{{"id", projectID.string()},
                                                {"path", (dir / "App.xcodeproj").string()},
                                                {"displayName", "App"},
                                                {"kind", "project"},
                                                {"schemes", nlohmann::json::array({"App"})},
                                                {"configurations", nlohmann::json::array({"Debug"})}}})
                            .dump());
    o.builds.workFolder = dir / "work";
    o.builds.statsFile = dir / "build-stats.json";
    make(std::move(o));
  }
  std::shared_ptr<lark::BuildJob> submit() {
    lark::BuildRequest request{.id = tw::Uuid::random(),
                               .projectID = projectID,
                               .scheme = "App",
                               .configuration = "Debug",
                               .deployMode = tw::RequestedDeployMode::local,
                               .deviceUDID = "00008120-001A2C3E0E41401E"};
    // Returns once the service has taken the request, not when the build ends: the first job
    // becomes current and later ones wait in the queue.
    return larktest::runAsync(io, model->builds.submit(request));
  }
};

// The orderly end with a build running and others waiting: every one of them ends cancelled and
// none of the waiting ones starts.
TEST_F(AppModelBuildsTest, ShutDownCancelsTheRunningBuildAndEveryQueuedOne) {
  for (std::size_t queued : {2u, 3u}) {
    SCOPED_TRACE(queued);
    buildtest::ScriptedPipelines pipelines(io.get_executor(), pool.get_executor());
    auto o = options();
    o.builds.makePipeline = pipelines.factory();
    makeWithProject(std::move(o));

    std::vector<std::shared_ptr<lark::BuildJob>> jobs;
    // One more than `queued`, as the first starts at once: with 2, jobs[0] runs while jobs[1] and
    // jobs[2] wait.
    for (std::size_t i = 0; i <= queued; ++i) jobs.push_back(submit());
    ASSERT_EQ(model->builds.current.get(), jobs[0]);
    ASSERT_EQ(model->builds.queue->size(), queued);

    larktest::runAsync(io, model->shutDown());
    EXPECT_FALSE(model->builds.current.get());
    EXPECT_TRUE(model->builds.queue->empty());
    EXPECT_EQ(pipelines.order, std::vector<tw::Uuid>{jobs[0]->id});  // no waiting build was started
    EXPECT_TRUE(pipelines.builds.at(jobs[0]->id)->cancelled);
    EXPECT_EQ(model->builds.history->size(), jobs.size());
    for (const auto& job : jobs) EXPECT_EQ(job->status->phase, tw::BuildPhase::cancelled) << job->id.string();
  }
}

// A phone may still ask for a build while the running one stops.
TEST_F(AppModelBuildsTest, ShutDownCancelsABuildThatArrivesWhileItWaits) {
  buildtest::ScriptedPipelines pipelines(io.get_executor(), pool.get_executor());
  auto o = options();
  o.builds.makePipeline = pipelines.factory();
  makeWithProject(std::move(o));
  auto running = submit();

  bool ended = false;
  // co_spawn only queues the shutdown. submit() then turns the loop, so the shutdown begins and
  // the late request comes in while it is under way.
  asio::co_spawn(io, model->shutDown(), [&](std::exception_ptr) { ended = true; });
  auto late = submit();
  ASSERT_TRUE(larktest::runUntil(io, [&] { return ended; }));
  EXPECT_FALSE(model->builds.current.get());
  for (const auto& job : {running, late}) EXPECT_EQ(job->status->phase, tw::BuildPhase::cancelled);
}

// Adds nothing to the fixture; a suite name of its own lets a gtest filter select or leave out
// tests that start processes.
class AppModelIntegration : public AppModelBuildsTest {};

// An xcodebuild that ignores the interrupt and the terminate: the end waits for the stop's last
// stage, so nothing of the build is left running when it completes.
TEST_F(AppModelIntegration, ShutDownOutlastsTheStagedStopOfABuildToolThatIgnoresIt) {
  larktest::StandinToolchain toolchain;
  toolchain.addResponse({{"tool", "xcodebuild"},
                         {"argsContain", nlohmann::json::array({"build"})},
                         {"ignoreSignals", nlohmann::json::array({"SIGINT", "SIGTERM"})},
                         {"stdout", "Prepare build\n"},
                         {"hang", true}});
  auto o = options();
  o.builds.tools = toolchain.paths();
  o.builds.runnerTiming.exitGrace = std::chrono::milliseconds(200);
  // Short stages keep the test quick. As the tool ignores SIGINT and SIGTERM, it runs on until the
  // kill, which a process can't ignore.
  o.builds.runnerTiming.stop = {.terminateAfter = std::chrono::milliseconds(100),
                                .killAfter = std::chrono::milliseconds(400)};
  makeWithProject(std::move(o));
  auto job = submit();
  // It has set its signals aside once its first line is in the log.
  ASSERT_TRUE(larktest::runUntil(io, [&] {
    // The log file may not be set yet, so it is checked before it is read. A signal sent before
    // this line appears could end the tool early, and the last stage would not be reached.
    return job->logFile.get() && larktest::readText(*job->logFile.get()).find("Prepare build") != std::string::npos;
  }));
  // The project path lies in this test's own folder, which keeps other xcodebuild processes on the
  // machine out of the result.
  auto xcodebuilds = [&] { return larktest::processesMentioning({"xcodebuild", (dir / "App.xcodeproj").string()}); };
  // Without a process seen here, the empty list after the shutdown would prove nothing.
  ASSERT_FALSE(xcodebuilds().empty());

  larktest::runAsync(io, model->shutDown());
  EXPECT_TRUE(xcodebuilds().empty()) << "an xcodebuild outlived the end";
  EXPECT_FALSE(model->builds.current.get());
  EXPECT_EQ(job->status->phase, tw::BuildPhase::cancelled);
}

}  // namespace

// The build service with the real pipeline over the stand-in toolchain, from request to result.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "LarkspireServer/Builds/BuildHistoryStore.hpp"
#include "LarkspireServer/Builds/BuildService.hpp"
#include "LarkspireServer/Cloud/CloudKitRemoteDeployer.hpp"
#include "Platform/LocalCloudDatabase.hpp"
#include "TidewellKit/Models/BuildArtifactRecord.hpp"
#include "TidewellKit/Models/CKSchema.hpp"
#include "tests/support/FakeRemoteDeployer.hpp"
#include "tests/support/StandinBuilds.hpp"
#include "tests/support/StandinToolchain.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/XcodebuildOutputGenerator.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using lark::BuildEvent;
using lark::BuildJob;
using lark::BuildService;
using tw::BuildPhase;

constexpr const char* kUDID = "00008120-001A2C3E0E41401E";  // the stand-in's default device

// Splits a file at its newlines. A newline at the end of the file adds no empty entry, so back()
// is the last written line.
std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(larktest::readText(file));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class BuildServiceIntegration : public ::testing::Test {
 protected:
  BuildServiceIntegration() {
    fs::create_directories(dir / "support");
    fs::create_directories(dir / "code/App.xcodeproj");
    // The schemes have to be scripted before the project is added, because the store asks the
    // toolchain for them then.
    toolchain.set("lists",
                  {{"App.xcodeproj", {{"schemes", {"App", "Broken"}}, {"configurations", {"Debug", "Release"}}}}});
    nlohmann::json schemes;
    schemes["App"]["build"] =
        larktest::demoAppBuild(larktest::XcodebuildOutputGenerator({.targets = 1, .filesPerTarget = 6}).run());
    schemes["App"]["build"]["lineDelay"] = 0.002;
    schemes["Broken"] = {{"build",
                          {{"output", larktest::XcodebuildOutputGenerator(
                                          {.targets = 1, .filesPerTarget = 4, .compilerErrors = 1, .fails = true})
                                          .run()}}}};
    toolchain.set("schemes", schemes);

    store = larktest::makeStandinProjectStore(runtime, dir.path(), toolchain);
    store->add({dir / "code/App.xcodeproj"});
    // Adding a project returns before its schemes are known. The wait ensures that the store has
    // an entry with both schemes before front() is used for the ID.
    EXPECT_TRUE(runUntil([&] { return !store->projects->empty() && store->projects->front().schemes.size() == 2; }));
    projectID = store->projects->front().id;

    service = larktest::makeStandinBuildService(runtime, dir.path(), toolchain, *store, logs);
    // What the relay host does with the events: the device-request history.
    stream = service->subscribe();
    asio::co_spawn(runtime.mainLoop(), follow(), asio::detached);
  }
  ~BuildServiceIntegration() override {
    // Cancelling the stream lets follow() leave its loop. The main loop then runs for the whole 50
    // ms, as the condition is never true, so that the detached task can end before the members it
    // uses are destroyed.
    stream.cancel();
    runUntil([] { return false; }, std::chrono::milliseconds(50));
  }

  // Runs on the main loop until the stream ends. An event carries either a status, which updates
  // the history entry, or a result, which finishes it.
  tw::Task<void> follow() {
    while (auto event = co_await stream.next()) {
      events.push_back(*event);
      if (auto* s = event->statusValue()) history.update(*s);
      if (auto* r = event->finishedValue()) history.finish(*r);
    }
  }

  bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = larktest::kWaitLimit) {
    return larktest::runUntil(runtime.mainLoop(), condition, limit);
  }

  // Builds a request for the fixture's project. Only the local mode names a target device; the
  // other modes leave its UDID and name unset.
  lark::BuildRequest request(const std::string& scheme, tw::RequestedDeployMode mode) {
    lark::BuildRequest r;
    r.id = tw::Uuid::random();
    r.projectID = projectID;
    r.scheme = scheme;
    r.configuration = "Debug";
    r.deployMode = mode;
    if (mode == tw::RequestedDeployMode::local) {
      r.deviceUDID = kUDID;
      r.deviceName = "Anna's iPhone";
    }
    r.origin = lark::BuildOrigin::device("Anna's iPhone");
    // Each request is dated one second further ahead than the one before: the first by 1 s, the
    // second by 2 s. Requests made in quick succession thus still have distinct, rising times.
    r.createdAt = std::chrono::system_clock::now() + std::chrono::seconds(++submitted);
    return r;
  }
  // Submits to the service and then does the relay host's part, recording the request in the
  // history with the status the job has on return. The events read by follow() carry the entry on
  // from there.
  std::shared_ptr<BuildJob> submit(lark::BuildRequest r) {
    auto job = larktest::runAsync(runtime.mainLoop(), service->submit(r));
    auto submission = tw::BuildRequestSubmission::create(r.id.string(), "host", r.projectID, r.scheme, r.configuration,
                                                         "installation-1", "iPhone15,4", "17.5", r.deviceName,
                                                         r.createdAt, r.deployMode, false);
    history.record(submission, *job->status);
    return job;
  }

  // The events of one build, in order.
  std::vector<BuildEvent> of(const tw::Uuid& id) const {
    std::vector<BuildEvent> out;
    // An event without a status is taken to be a finished one, so the result is dereferenced only
    // in that case.
    for (const auto& e : events)
      if ((e.statusValue() ? e.statusValue()->buildID : e.finishedValue()->buildID) == id) out.push_back(e);
    return out;
  }
  // Gives events.size() when the build has no finished event yet. A comparison with events.size()
  // therefore tells whether the event has arrived, and a missing one sorts after all the others.
  std::size_t indexOfFinished(const tw::Uuid& id) const {
    for (std::size_t i = 0; i < events.size(); ++i)
      if (events[i].finishedValue() && events[i].finishedValue()->buildID == id) return i;
    return events.size();
  }
  // Finds the first status in a phase other than queued, which marks the point where the build
  // left the queue. As above, events.size() means that there is none.
  std::size_t indexOfFirstReport(const tw::Uuid& id) const {
    for (std::size_t i = 0; i < events.size(); ++i)
      if (auto* s = events[i].statusValue(); s && s->buildID == id && s->phase != BuildPhase::queued) return i;
    return events.size();
  }

  // Members are destroyed in reverse order, so the folder and the runtime outlast the store, the
  // service and the stream that work with them.
  larktest::TempDir dir;
  tw::Runtime runtime{3};
  larktest::StandinToolchain toolchain;
  std::unique_ptr<lark::ProjectStore> store;
  lark::BuildLogStore logs{dir / "Logs"};
  lark::BuildHistoryStore history{{.file = dir / "support/build-history.json"}};
  std::unique_ptr<BuildService> service;
  tw::AsyncStream<BuildEvent> stream;
  // Filled by follow() on the main loop and read by the tests between their runs of that loop.
  std::vector<BuildEvent> events;
  tw::Uuid projectID;
  int submitted = 0;
};

TEST_F(BuildServiceIntegration, ThreeQueuedBuildsThenAnOverTheAirBuild) {
  auto local = submit(request("App", tw::RequestedDeployMode::local));
  auto broken = submit(request("Broken", tw::RequestedDeployMode::local));
  auto dropped = submit(request("App", tw::RequestedDeployMode::automatic));
  EXPECT_EQ(*service->current, local);
  // The first build is already current and the second waits at position 1, which leaves position 2
  // for this one.
  EXPECT_EQ(dropped->status->queuePosition, 2);
  // Cancelled while still queued, so it ends without a log file and without ever reporting a phase
  // of its own.
  service->cancel(dropped->id);

  // A finished job does not yet mean an idle service, so the wait also asks for isRunning() to
  // turn false.
  ASSERT_TRUE(runUntil([&] { return local->isFinished() && broken->isFinished() && !service->isRunning(); }));
  // The subscriber reads its stream in a task of its own: let it catch up.
  ASSERT_TRUE(runUntil([&] { return indexOfFinished(broken->id) < events.size(); }));

  // The local build succeeded, the broken one failed to compile, the dropped one never ran.
  ASSERT_TRUE((*local->result)->success) << (*local->result)->error->summary;
  EXPECT_EQ((*local->result)->app->name, "Demo");
  EXPECT_EQ(local->status->detail, "Installed Demo 2.1 (7)");
  EXPECT_EQ((*broken->result)->phase, BuildPhase::failed);
  EXPECT_EQ((*broken->result)->error->code, tw::BuildErrorCode::compileError);
  EXPECT_EQ((*dropped->result)->phase, BuildPhase::cancelled);
  EXPECT_EQ(*dropped->logFile, std::nullopt);
  // The job that finished last comes first: the dropped one ended while the local build ran, and
  // the broken one ended after both.
  EXPECT_EQ(*service->history, (std::vector<std::shared_ptr<BuildJob>>{broken, local, dropped}));

  // Event order: positions at submission; the dropped job's end and the move-up; the local build's
  // reports, its end, then the broken build's reports and its end. Nothing follows a finished event.
  EXPECT_EQ(of(local->id)[0].statusValue()->detail, "Starting…");
  EXPECT_EQ(of(broken->id)[0].statusValue()->detail, "Waiting for 1 build ahead");
  EXPECT_EQ(of(dropped->id)[0].statusValue()->detail, "Waiting for 2 builds ahead");
  // One status from the submission and one finished event; cancelling adds no further status in
  // between.
  EXPECT_EQ(of(dropped->id).size(), 2u);
  EXPECT_LT(indexOfFinished(dropped->id), indexOfFinished(local->id));
  EXPECT_LT(indexOfFinished(local->id), indexOfFirstReport(broken->id));
  for (const auto& job : {local, broken, dropped}) {
    auto mine = of(job->id);
    ASSERT_FALSE(mine.empty());
    EXPECT_TRUE(mine.back().finishedValue());
    for (std::size_t i = 0; i + 1 < mine.size(); ++i) EXPECT_TRUE(mine[i].statusValue());
  }
  auto localEvents = of(local->id);
  EXPECT_EQ(localEvents[1].statusValue()->phase, BuildPhase::preparing);
  // The finished event is the last one, so the entry before it is the build's final status.
  EXPECT_EQ(localEvents[localEvents.size() - 2].statusValue()->phase, BuildPhase::succeeded);
  // Leaves out the first event, sent at submission, and the last, which has no status. Once the
  // build runs, its reports must not carry a queue position.
  for (std::size_t i = 1; i + 1 < localEvents.size(); ++i)
    EXPECT_EQ(localEvents[i].statusValue()->queuePosition, std::nullopt);

  // The logs: the header, then the build, closed with the outcome.
  auto localLog = lines(**local->logFile);
  ASSERT_GT(localLog.size(), 12u);
  EXPECT_EQ(localLog[0], "Larkspire log");
  EXPECT_EQ(localLog[1], "Build ID:      " + local->id.string());
  EXPECT_EQ(localLog[3], "Origin:        Anna's iPhone");
  EXPECT_EQ(localLog[5], "Scheme:        App");
  EXPECT_EQ(localLog[7], "Deploy mode:   local");
  EXPECT_EQ(localLog[8], "Device:        Anna's iPhone (" + std::string(kUDID) + ")");
  EXPECT_EQ(localLog[9], "");
  EXPECT_EQ(localLog.back(), "=== SUCCEEDED ===");
  auto brokenLog = lines(**broken->logFile);
  EXPECT_EQ(brokenLog[5], "Scheme:        Broken");
  // The outcome line only has to occur somewhere in this log, whereas the successful log must end
  // with it.
  EXPECT_TRUE(std::find(brokenLog.begin(), brokenLog.end(), "=== FAILED ===") != brokenLog.end());
  // Two of the three jobs ran, and the dropped one left no log.
  EXPECT_EQ(logs.files->size(), 2u);

  // The task count of the successful build is kept for the next one.
  auto stats = nlohmann::json::parse(larktest::readText(dir / "support/build-stats.json"));
  // The key joins project, scheme, configuration and the kind of destination. The failed build
  // must leave no entry, as its count would not stand for a whole build.
  EXPECT_TRUE(stats.contains(projectID.string() + "|App|Debug|device")) << stats.dump();
  EXPECT_FALSE(stats.contains(projectID.string() + "|Broken|Debug|device"));

  // Then an over-the-air build against the fake deployer.
  auto deployer = std::make_shared<larktest::FakeRemoteDeployer>();
  // The service gets its deployer by calling this function, so it can be set after the first
  // builds have run.
  service->remote = [deployer] { return BuildService::Remote{deployer, ""}; };
  auto remote = submit(request("App", tw::RequestedDeployMode::remote));
  ASSERT_TRUE(runUntil([&] { return remote->isFinished(); }));
  ASSERT_TRUE((*remote->result)->success) << (*remote->result)->error->summary;
  EXPECT_EQ((*remote->result)->deployMode, tw::DeployMode::remote);
  EXPECT_EQ(remote->status->detail, "Ready to install Demo 2.1 (7)");
  ASSERT_EQ(deployer->uploads().size(), 1u);
  EXPECT_EQ(deployer->uploads()[0].artifact.requestID, remote->id.string());
  // Uploading is a passing phase that the final status no longer shows, so the recorded events are
  // searched for it.
  bool uploadingSeen = false;
  for (const auto& e : of(remote->id))
    if (auto* s = e.statusValue(); s && s->phase == BuildPhase::uploading) uploadingSeen = true;
  EXPECT_TRUE(uploadingSeen);
  auto remoteLog = lines(**remote->logFile);
  EXPECT_EQ(remoteLog[7], "Deploy mode:   remote");
  // A remote request has no device name and no UDID, and the log prints a dash in their place.
  EXPECT_EQ(remoteLog[8], "Device:        – ");
  EXPECT_TRUE(std::find(remoteLog.begin(), remoteLog.end(),
                        "Uploaded. The iPhone downloads the app from iCloud and removes it there.") != remoteLog.end());

  // The device-request history, as the relay host keeps it, once it has taken the last event.
  ASSERT_TRUE(runUntil([&] { return indexOfFinished(remote->id) < events.size(); }));
  auto file = nlohmann::json::parse(larktest::readText(dir / "support/build-history.json"));
  ASSERT_EQ(file.size(), 1u);  // each new request replaced the device's finished ones for the project
  EXPECT_EQ(file[0]["submission"]["requestID"], remote->id.string());
  EXPECT_EQ(file[0]["status"]["phase"], "succeeded");
  // The history keeps the detail without the app's name and version, although the job's own status
  // reads "Ready to install Demo 2.1 (7)". The name is stored in the app field instead.
  EXPECT_EQ(file[0]["status"]["detail"], "Ready to install");
  EXPECT_EQ(file[0]["status"]["deployMode"], "remote");
  EXPECT_EQ(file[0]["status"]["app"]["name"], "Demo");
}

// An over-the-air build through the real deployer: the .ipa lands in the local cloud database as a
// BuildArtifact record, and its note in the bookkeeping.
TEST_F(BuildServiceIntegration, AnOverTheAirBuildLeavesItsArtifactInTheLocalCloudDatabase) {
  // The test keeps its own handle to the database that the cloud service writes to, so it can
  // fetch the record directly afterwards.
  auto database = platform::LocalCloudDatabase::create(dir / "cloud", "iCloud.test");
  auto cloud = lark::CloudKitService::create(runtime.background(), "iCloud.test", database);
  auto bookkeeping = lark::CloudKitBookkeeping::create(runtime.background(), dir / "support/cloudkit-state.json");
  auto deployer = lark::CloudKitRemoteDeployer::create(cloud, bookkeeping, "HOST-1");
  service->remote = [deployer] { return BuildService::Remote{deployer, ""}; };

  auto remote = submit(request("App", tw::RequestedDeployMode::remote));
  ASSERT_TRUE(runUntil([&] { return remote->isFinished(); }));
  ASSERT_TRUE((*remote->result)->success) << (*remote->result)->error->summary;
  EXPECT_EQ((*remote->result)->deployMode, tw::DeployMode::remote);

  // The record ID follows from the request ID and the artifact kind alone, so the test can work it
  // out without asking the deployer.
  const auto id = tw::CKSchema::artifactRecordID(remote->id.string(), tw::CKSchema::ArtifactKind::ipa);
  EXPECT_EQ(id.recordName, "artifact-" + remote->id.string() + "-ipa");
  const auto record = database->fetchRecord(id);
  const auto artifact = tw::BuildArtifactRecord::from(record);
  ASSERT_TRUE(artifact);
  EXPECT_EQ(artifact->requestID, remote->id.string());
  EXPECT_EQ(artifact->hostID, "HOST-1");
  // Checked with an assertion because the next line dereferences the asset.
  ASSERT_TRUE(record.asset("file"));
  const auto stored = record.asset("file")->fileURL;
  EXPECT_EQ(stored.parent_path(), dir / "cloud/iCloud.test/Assets");
  // The stored asset is the packed .ipa, a zip archive.
  EXPECT_GT(fs::file_size(stored), 0u);
  // Zip archives begin with the bytes "PK", which shows that the file's content was stored and not
  // just some placeholder.
  EXPECT_EQ(larktest::readText(stored).substr(0, 2), "PK");

  auto state = nlohmann::json::parse(larktest::readText(dir / "support/cloudkit-state.json"));
  // The bookkeeping is keyed by record name, the same one that the database uses.
  EXPECT_TRUE(state["artifacts"].contains(id.recordName)) << state.dump();
}

}  // namespace

// A project whose folder is gone fails its build as xcodebuild fails it, and nothing is installed.
TEST_F(BuildServiceIntegration, AProjectWhoseFolderIsGoneFailsItsBuild) {
  // The folder goes only after the constructor has added the project and read its schemes. The
  // service therefore still accepts the request, and the build itself is what meets the missing
  // path.
  fs::remove_all(dir / "code");
  auto job = submit(request("App", tw::RequestedDeployMode::local));
  ASSERT_TRUE(runUntil([&] { return job->isFinished(); }));
  const auto& result = **job->result;
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.phase, BuildPhase::failed);
  // Asserted first, since the summary is read from the error at the end.
  ASSERT_TRUE(result.error);
  const auto log = larktest::readText(**job->logFile);
  const std::string refusal = "xcodebuild: error: '" + (dir / "code/App.xcodeproj").string() + "' does not exist.";
  EXPECT_NE(log.find(refusal), std::string::npos) << log;
  EXPECT_EQ(log.find("Installed"), std::string::npos) << log;
  // The log keeps the tool's line whole, while the summary drops the leading "xcodebuild: error:
  // ".
  EXPECT_EQ(result.error->summary, "'" + (dir / "code/App.xcodeproj").string() + "' does not exist.");
}

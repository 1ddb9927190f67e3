// The iCloud side end to end: the real build service and pipeline over the stand-in toolchain, and
// CloudFiles over a local cloud database that a device's connection shares.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "LarkspireServer/Builds/BuildService.hpp"
#include "LarkspireServer/Cloud/CloudFiles.hpp"
#include "tests/LarkspireServer/Cloud/CloudFilesTestSupport.hpp"
#include "tests/support/StandinBuilds.hpp"
#include "tests/support/StandinToolchain.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/XcodebuildOutputGenerator.hpp"

namespace {

using namespace cloudtest;
using lark::BuildJob;
using lark::BuildService;
using tw::BuildPhase;
using tw::CKSchema::PeerKind;
using State = lark::CloudFiles::State;

class CloudFilesIntegration : public ::testing::Test {
 protected:
  CloudFilesIntegration() {
    fs::create_directories(dir / "code/App.xcodeproj");
    toolchain.set("lists", {{"App.xcodeproj", {{"schemes", {"App"}}, {"configurations", {"Debug"}}}}});
    nlohmann::json schemes;
    schemes["App"]["build"] =
        larktest::demoAppBuild(larktest::XcodebuildOutputGenerator({.targets = 1, .filesPerTarget = 3}).run());
    toolchain.set("schemes", schemes);

    store = larktest::makeStandinProjectStore(runtime, dir.path(), toolchain);
    store->add({dir / "code/App.xcodeproj"});
    // The schemes arrive through the main loop after add() returns. The build requests take the
    // first project from the store, so the loop has to run until it is there and listed.
    EXPECT_TRUE(runUntil([&] { return !store->projects->empty() && !store->projects->front().schemes.empty(); }));

    builds = larktest::makeStandinBuildService(runtime, dir.path(), toolchain, *store, logs);
  }
  ~CloudFilesIntegration() override {
    // The object goes first, then the loop runs for 50 ms on a condition that is never true, so
    // its ending tasks get their turn while the runtime, the world and the build service still
    // exist.
    files.reset();
    runUntil([] { return false; }, std::chrono::milliseconds(50));
  }

  bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = larktest::kWaitLimit) {
    return larktest::runUntil(runtime.mainLoop(), condition, limit);
  }
  template <class T>
  T await(tw::Task<T> task) {
    return larktest::runAsync(runtime.mainLoop(), std::move(task));
  }

  // Returns once the build service has taken the request, not when the build ends; this is what
  // lets the test look at a build held in its upload.
  std::shared_ptr<BuildJob> submitRemote() {
    lark::BuildRequest r;
    r.id = tw::Uuid::random();
    r.projectID = store->projects->front().id;
    r.scheme = "App";
    r.configuration = "Debug";
    r.deployMode = tw::RequestedDeployMode::remote;
    r.origin = lark::BuildOrigin::device("Anna's iPhone");
    r.createdAt = std::chrono::system_clock::now();
    return await(builds->submit(r));
  }
  std::shared_ptr<BuildJob> finishedRemoteBuild() {
    auto job = submitRemote();
    EXPECT_TRUE(runUntil([&] { return job->isFinished(); }));
    return job;
  }

  // Reads the file anew at each call, so the checks see what has reached the disk. A file that is
  // not valid JSON makes parse() throw and fails the test.
  nlohmann::json stateFile() const { return nlohmann::json::parse(larktest::readText(world.stateFile)); }
  // Has to agree with the name artifactRecordID() gives for an ipa, because the test finds the
  // same upload both ways.
  static std::string ipaName(const std::shared_ptr<BuildJob>& job) { return "artifact-" + job->id.string() + "-ipa"; }

  larktest::TempDir dir;
  tw::Runtime runtime{3};
  larktest::StandinToolchain toolchain;
  std::unique_ptr<lark::ProjectStore> store;
  lark::BuildLogStore logs{dir / "Logs"};
  std::unique_ptr<BuildService> builds;
  CloudWorld world{dir.path(), runtime};
  std::shared_ptr<platform::LocalCloudDatabase> device = world.otherConnection();
  larktest::LogCapture log;
  std::shared_ptr<lark::CloudFiles> files;
};

TEST_F(CloudFilesIntegration, FromSignedOutToUploadsMaintenanceAndDeviceLookups) {
  auto options = world.options();
  options.maintenanceInterval = std::chrono::hours(1);  // after the first pass, the test runs the passes
  files = lark::CloudFiles::create(runtime.main(), runtime.background(), *builds, kHostID, options);

  tw::RelayIdentity mac;
  const tw::PeerRecord own(mac.publicKeys(), PeerKind::mac, "Studio");
  // Given before the start, the record is kept until the set-up succeeds and is published then.
  files->setOwnPeer(own);
  saveDirectly(*device, {tw::CKSchema::makeHiddenMacRecord(mac.id())});

  // Signed out: the set-up waits, and a remote build is told why it cannot be delivered.
  world.signOut();
  files->start();
  ASSERT_TRUE(runUntil([&] { return files->state->kind() == Kind::failed; }));
  EXPECT_EQ(*files->state, State::failed(kNoAccount));
  auto refused = finishedRemoteBuild();
  // The first star reads the observable value, and the arrow after it reaches into the optional
  // result, which is empty until the build ends. A refused build still finishes, with the reason
  // in its result, instead of failing at submission.
  ASSERT_TRUE(*refused->result);
  EXPECT_FALSE((*refused->result)->success);
  ASSERT_TRUE((*refused->result)->error);
  EXPECT_NE((*refused->result)->error->summary.find("Over-the-air install is not available: " + kNoAccount),
            std::string::npos)
      << (*refused->result)->error->summary;

  // Signed in: running, the Mac published and shown again on the devices.
  world.signIn();
  ASSERT_TRUE(runUntil([&] { return files->state->kind() == Kind::running; }));
  // Running is announced before the follow-up tasks have done their work, so the published record
  // and the vanished hidden record need a wait of their own.
  ASSERT_TRUE(
      runUntil([&] { return log.contains("Published this Mac in iCloud") && !exists(*device, "hidden-" + mac.id()); }));
  EXPECT_EQ(tw::PeerRecord::from(device->fetchRecord(own.recordID())), own);

  // A remote build, held in its upload: the maintenance spares its note even once it is old.
  world.database->stallUploads();
  auto held = submitRemote();
  ASSERT_TRUE(runUntil([&] { return world.database->stalledUploads() == 1; }));
  EXPECT_EQ(held->status->phase, BuildPhase::uploading);
  // The note is on disk while the upload is still held, so the maintenance could find it; only the
  // running build protects it.
  ASSERT_TRUE(stateFile()["artifacts"].contains(ipaName(held))) << stateFile().dump();
  // Moves the clock CloudFiles reads, not real time: 31 minutes puts the note just past the limit
  // of 30.
  world.clock += std::chrono::minutes(31);
  await(files->runMaintenance());
  EXPECT_TRUE(stateFile()["artifacts"].contains(ipaName(held)));
  EXPECT_FALSE(log.contains("upload(s) older than 30 minutes"));

  world.database->releaseUploads();
  ASSERT_TRUE(runUntil([&] { return held->isFinished(); }));
  ASSERT_TRUE((*held->result)->success) << (*held->result)->error->summary;
  auto uploaded =
      device->fetchRecord(tw::CKSchema::artifactRecordID(held->id.string(), tw::CKSchema::ArtifactKind::ipa));
  EXPECT_EQ(*uploaded.text("hostID"), kHostID);
  ASSERT_TRUE(uploaded.asset("file"));
  EXPECT_GT(fs::file_size(uploaded.asset("file")->fileURL), 0u);
  ASSERT_TRUE(stateFile()["artifacts"].contains(ipaName(held)));

  // Noted again at the end of the upload: not yet old. Later, with no build running, it goes.
  await(files->runMaintenance());
  // The finished upload was noted at the moved clock time, so its age is now 0 minutes. The next
  // step of 31 minutes takes it over the limit with no build left to spare it.
  EXPECT_TRUE(exists(*device, ipaName(held)));
  world.clock += std::chrono::minutes(31);
  await(files->runMaintenance());
  EXPECT_TRUE(log.contains("Deleted 1 upload(s) older than 30 minutes"));
  EXPECT_FALSE(exists(*device, ipaName(held)));
  EXPECT_FALSE(stateFile()["artifacts"].contains(ipaName(held)));

  // A device asks to delete the upload of a finished build.
  auto finished = finishedRemoteBuild();
  ASSERT_TRUE((*finished->result)->success) << (*finished->result)->error->summary;
  ASSERT_TRUE(exists(*device, ipaName(finished)));
  // The clock has not moved since this upload, so age plays no part: the deletion goes by the
  // build's id and removes the note along with the record.
  await(files->deleteArtifacts(finished->id));
  EXPECT_FALSE(exists(*device, ipaName(finished)));
  EXPECT_TRUE(stateFile()["artifacts"].empty());

  // Device records as the devices file them.
  tw::RelayIdentity phone, otherMac, impostor, absent;
  // The record's keys belong to one identity and its name to another. A lookup by name finds it,
  // and comparing the id from the keys with the one asked for must turn it down.
  auto misfiled = peerRecord(impostor, PeerKind::device, "Impostor");
  misfiled.recordID = tw::CKSchema::peerRecordID(absent.id());  // filed under another's id
  saveDirectly(*device, {peerRecord(phone, PeerKind::device, "Anna's iPhone"),
                         peerRecord(otherMac, PeerKind::mac, "Other Mac"), misfiled});
  const auto expected = tw::PeerRecord(phone.publicKeys(), PeerKind::device, "Anna's iPhone");
  EXPECT_EQ(await(files->fetchDevicePeer(phone.id())), expected);
  EXPECT_EQ(await(files->lookUpDevice(phone.id())), expected);
  EXPECT_EQ(await(files->fetchDevicePeer(otherMac.id())), std::nullopt);  // a Mac is no device
  EXPECT_EQ(await(files->fetchDevicePeer(absent.id())), std::nullopt);    // the keys hash to another id
  EXPECT_EQ(await(files->fetchDevicePeer(impostor.id())), std::nullopt);  // not there
  EXPECT_EQ(await(files->lookUpDevice(impostor.id())), std::nullopt);
  // A missing or rejected record is an ordinary answer; the log line is kept for requests that
  // fail.
  EXPECT_FALSE(log.contains("Looking up a device in iCloud failed"));
}

}  // namespace

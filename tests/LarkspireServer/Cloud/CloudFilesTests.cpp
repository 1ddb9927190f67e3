/*
 * Drives CloudFiles through its life: set-up, retries, maintenance, publishing this Mac, purging
 * old records, device lookups and teardown. Requests pass through a database that counts them and
 * injects faults, over a local one the tests can also read directly. Nothing moves unless a test
 * runs the main loop, so the tests start an action, run the loop until a condition holds, then
 * compare states, requests, log lines and notes. Options must be set before make(), and faults
 * before the loop reaches the request they are meant for.
 */
#include "LarkspireServer/Cloud/CloudFiles.hpp"

#include <gtest/gtest.h>

#include "LarkspireServer/Cloud/CloudKitRemoteDeployer.hpp"
#include "tests/LarkspireServer/Builds/BuildServiceTestSupport.hpp"
#include "tests/LarkspireServer/Cloud/CloudFilesTestSupport.hpp"

namespace {

using namespace cloudtest;
using buildtest::FakeInspector;
using buildtest::ScriptedPipelines;
using platform::CloudAccountStatus;
using platform::CloudErrorCode;
using tw::BuildPhase;
using State = lark::CloudFiles::State;
namespace asio = boost::asio;

// Builds here are scripted and end when a test says so, which lets a build stay running across
// maintenance passes. The references bind to members of the runtime and the build world, so those
// two have to be declared first.
class CloudFilesTest : public ::testing::Test {
 protected:
  CloudFilesTest() {
    inspector.results["App"] = {{"App"}, {"Debug"}};
    auto bundle = dir / "code/App.xcodeproj";
    fs::create_directories(bundle);
    store.add({bundle});
    // A build request takes its project from the store, so the first refresh has to be over before
    // a test body starts.
    EXPECT_TRUE(runUntil([&] { return !store.projects->empty() && store.projects->front().lastRefreshed; }));
  }
  ~CloudFilesTest() override {
    // Released while the world, the runtime and the build service still exist; the loop then runs
    // on, so that the ended tasks can unwind before their surroundings go.
    files.reset();
    settle();
  }

  void make(CloudFiles::Options options) {
    files = CloudFiles::create(runtime.main(), runtime.background(), builds, kHostID, std::move(options));
    // Observing begins after creation, so seen holds the changes that follow and not the starting
    // state. The list is not emptied here: a test that makes several objects has to clear it.
    token = files->state.observe([this](const State& s) { seen.push_back(s); });
  }
  void make() { make(world.options()); }
  // Made, started and running, with the follow-up tasks' first runs over.
  void makeRunning(CloudFiles::Options options) {
    make(std::move(options));
    files->start();
    ASSERT_TRUE(runUntil([&] { return files->state->kind() == Kind::running; })) << files->state->text();
    settle();
  }
  void makeRunning() { makeRunning(world.options()); }

  bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = larktest::kWaitLimit) {
    return larktest::runUntil(io, condition, limit, std::chrono::milliseconds(2));
  }
  // Lets posted work and hops to the strands settle.
  void settle(std::chrono::milliseconds span = std::chrono::milliseconds(30)) {
    // The condition never holds, so the loop runs for the whole span.
    runUntil([] { return false; }, span);
  }
  template <class T>
  T await(tw::Task<T> task) {
    return larktest::runAsync(io, std::move(task));
  }

  std::shared_ptr<lark::BuildJob> startBuild() {
    lark::BuildRequest r;
    r.id = tw::Uuid::random();
    r.projectID = store.projects->front().id;
    r.scheme = "App";
    r.configuration = "Debug";
    r.origin = lark::BuildOrigin::device("Anna's iPhone");
    r.createdAt = std::chrono::system_clock::now();
    return await(builds.submit(r));
  }

  // Waits on the main loop for the answer, so other posted work can advance during the call.
  lark::CloudKitBookkeeping::State bookkeepingState() { return await(files->bookkeeping()->snapshot()); }

  larktest::TempDir dir;
  tw::Runtime runtime{2};
  asio::io_context& io = runtime.mainLoop();
  buildtest::ScriptedBuildWorld buildWorld{runtime, dir.path()};
  FakeInspector& inspector = buildWorld.inspector;
  lark::ProjectStore& store = buildWorld.store;
  ScriptedPipelines& scripted = buildWorld.scripted;
  lark::BuildService& builds = buildWorld.service;
  CloudWorld world{dir.path(), runtime};
  std::optional<larktest::LogCapture> log{std::in_place};  // emplace() starts a fresh capture
  std::vector<State> seen;
  std::shared_ptr<CloudFiles> files;
  tw::ObserverToken token;
};

// ---- state and set-up ---------------------------------------------------------------------------

TEST_F(CloudFilesTest, ANewObjectIsStartingAndTheProviderSaysNotReady) {
  make();
  EXPECT_EQ(*files->state, State::starting());
  EXPECT_FALSE(files->service());
  auto remote = builds.remote();
  EXPECT_FALSE(remote.deployer);
  EXPECT_EQ(remote.unavailableReason, "iCloud is not ready yet.");

  // The build service still holds the provider after the object is gone. It has to answer with the
  // default reason without reaching into the freed object.
  files.reset();
  remote = builds.remote();
  EXPECT_FALSE(remote.deployer);
  EXPECT_EQ(remote.unavailableReason, "iCloud is not ready yet.");
}

// Both checks come before anything is made: no service, no account request, no task. The state is
// already disabled when start() returns, so no loop has to run before it is compared.
TEST_F(CloudFilesTest, AnUnusableConfigurationDisablesUploadsForGood) {
  struct Case {
    std::string name;
    std::string containerID;
    std::vector<std::string> entitled;
    std::string problem;
  };
  const std::vector<Case> cases{
      {"no container",
       "",
       {kContainer},
       "No CloudKit container is configured (CLOUDKIT_CONTAINER_ID in Config/Tidewell.xcconfig)."},
      {"not entitled",
       kContainer,
       {"iCloud.other"},
       std::string("This build is not signed with the iCloud (CloudKit) entitlement for ") + kContainer +
           ". Enable the iCloud capability and sign with your team."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = world.options();
    options.bundle = lark::Bundle(std::nullopt, {{"TWCloudKitContainerID", c.containerID}});
    options.entitledContainers = c.entitled;
    make(options);
    // The list still holds the change from the previous case, which would spoil the count of one
    // below.
    seen.clear();
    files->start();
    EXPECT_EQ(*files->state, State::disabled(c.problem));
    EXPECT_TRUE(log->contains("iCloud uploads disabled: " + c.problem));
    EXPECT_FALSE(files->service());
    EXPECT_FALSE(files->started());
    auto remote = builds.remote();
    EXPECT_FALSE(remote.deployer);
    EXPECT_EQ(remote.unavailableReason, c.problem);

    // A second start checks again, with the same result, and still makes nothing.
    files->start();
    settle();
    // The second start arrives at an equal state, and observers are not told of it again.
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(world.servicesMade, 0);
    EXPECT_EQ(world.database->count(Request::accountStatus), 0);
  }
}

TEST_F(CloudFilesTest, ASignedInAccountLeadsToRunningWithOneSetUp) {
  make();
  files->start();
  // The first set-up is still under way here. A second one beside it would show as two services,
  // two account requests or two zone saves.
  files->start();
  ASSERT_TRUE(runUntil([&] { return files->state->kind() == Kind::running; }));
  settle();

  EXPECT_EQ(world.servicesMade, 1);
  EXPECT_EQ(world.database->count(Request::accountStatus), 1);
  EXPECT_EQ(world.database->count(Request::saveZone), 1);
  EXPECT_EQ(seen, (std::vector<State>{State::running()}));
  EXPECT_TRUE(log->contains(std::string("iCloud uploads ready (container ") + kContainer + ")"));
  // The set-up task, the maintenance loop, the publication and the purge.
  EXPECT_EQ(files->taskCount(), 4u);

  ASSERT_TRUE(files->deployer());
  // The deployer has to share the service and the bookkeeping; with notes of its own, its uploads
  // would be unknown to the maintenance.
  EXPECT_EQ(files->deployer()->service(), files->service());
  EXPECT_EQ(files->deployer()->bookkeeping(), files->bookkeeping());
  EXPECT_EQ(files->deployer()->hostID(), kHostID);
  auto remote = builds.remote();
  EXPECT_EQ(remote.deployer, files->deployer());
  // The default reason stays in place beside a deployer, so callers have to test the deployer
  // first and read the reason only when there is none.
  EXPECT_EQ(remote.unavailableReason, "iCloud is not ready yet.");

  files->start();
  settle();
  EXPECT_EQ(world.database->count(Request::accountStatus), 1);
}

TEST_F(CloudFilesTest, ASignedOutAccountIsAskedAgainUntilTheUserSignsIn) {
  world.signOut();
  make();
  files->start();
  // Three requests mean at least two retries, 20 ms apart in these options.
  ASSERT_TRUE(runUntil([&] { return world.database->count(Request::accountStatus) >= 3; }));
  EXPECT_EQ(*files->state, State::failed(kNoAccount));
  EXPECT_EQ(seen, (std::vector<State>{State::failed(kNoAccount)}));  // told once, however often asked
  EXPECT_EQ(world.database->count(Request::saveZone), 0);
  EXPECT_EQ(builds.remote().unavailableReason, kNoAccount);
  // Waiting for the account repeats inside one set-up task, so retries do not add tasks.
  EXPECT_EQ(files->taskCount(), 1u);

  world.signIn();
  ASSERT_TRUE(runUntil([&] { return files->state->kind() == Kind::running; }));
  EXPECT_EQ(seen, (std::vector<State>{State::failed(kNoAccount), State::running()}));
}

TEST_F(CloudFilesTest, EveryAccountStatusAndACheckFailureHaveTheirText) {
  struct Case {
    std::optional<CloudAccountStatus> status;  // nothing: the request fails
    std::string text;
  };
  const std::vector<Case> cases{
      {CloudAccountStatus::couldNotDetermine, "The iCloud account status could not be determined."},
      {CloudAccountStatus::restricted, "iCloud is restricted on this Mac (parental controls or MDM)."},
      {CloudAccountStatus::noAccount, kNoAccount},
      {CloudAccountStatus::temporarilyUnavailable,
       "iCloud is temporarily unavailable. Check System Settings \u2192 Apple Account."},
      {static_cast<CloudAccountStatus>(99), "iCloud is not available."},
      {std::nullopt, "iCloud account check failed: Injected failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.status) {
      world.database->setAccountStatus(c.status);
    } else {
      // Takes back the status forced by the previous case, so that this one is decided by the
      // injected failure alone.
      world.database->setAccountStatus(std::nullopt);
      // The check is repeated every 20 ms, so one fault would soon be followed by a success; a
      // thousand outlast the wait.
      world.database->failNext(Request::accountStatus, Fault{.code = CloudErrorCode::networkFailure}, 1000);
    }
    make();
    files->start();
    EXPECT_TRUE(runUntil([&] { return *files->state == State::failed(c.text); })) << files->state->text();
    // An object left alive would go on asking the account, using up faults and changing requests
    // meant for the next case.
    files.reset();
    settle();
  }
}

// Destroyed outside a handler of its loop, as the fixture does, at a different moment each round:
// while the set-up waits for the account or the zone, while it hands over to the follow-up tasks,
// while those run and as they end. Each task hears of it on the main loop; a task that ended at
// that very moment is never reached through a freed signal (AddressSanitizer would tell).
TEST_F(CloudFilesTest, DestroyingItOutsideItsLoopWhileTasksWaitAndEndIsSafe) {
  auto options = world.options();
  // A short interval keeps the maintenance loop waking, so that the later rounds also hit it
  // between waiting and working.
  options.maintenanceInterval = std::chrono::milliseconds(1);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    make(options);
    files->start();
    // Round n runs n slices of half a millisecond before the object goes: round 0 destroys it
    // before the loop has turned at all, round 39 after about 19.5 ms.
    for (int slice = 0; slice < round; ++slice) {
      // An io_context that was stopped or ran out of work returns from run_for() at once until it
      // is restarted, which would leave the slice empty.
      io.restart();
      io.run_for(std::chrono::microseconds(500));
    }
    files.reset();
    settle(std::chrono::milliseconds(5));
  }
  settle();
}

TEST_F(CloudFilesTest, AZoneFailureIsRetriedByAFreshSetUp) {
  // Three faults give three failed set-ups and a fourth that succeeds, hence the four account
  // requests and four zone saves below.
  world.database->failNext(Request::saveZone,
                           Fault{.code = CloudErrorCode::notAuthenticated, .description = "No login"}, 3);
  make();
  files->start();
  ASSERT_TRUE(runUntil([&] { return files->state->kind() == Kind::running; }));
  settle();

  const auto failed = State::failed("Could not set up iCloud: The Mac is not signed in to iCloud.");
  // Three equal failures in a row are reported to observers once, while the log keeps all three.
  // The log carries the error's own description; the state carries the text for the user.
  EXPECT_EQ(seen, (std::vector<State>{failed, State::running()}));
  EXPECT_EQ(log->count("Setup failed: No login"), 3u);
  // Each new set-up asks the account again, then tries the zone once more.
  EXPECT_EQ(world.database->count(Request::accountStatus), 4);
  EXPECT_EQ(world.database->count(Request::saveZone), 4);
  // The set-ups that handed over are not kept: one set-up handle and the three follow-ups.
  EXPECT_EQ(files->taskCount(), 4u);
}

TEST_F(CloudFilesTest, AZoneTheServiceAlreadyMadeIsNotSavedAgain) {
  auto options = world.options();
  auto made = options.makeService;
  options.makeService = [&, made](const std::string& id) {
    auto service = made(id);
    // The zone is made through the very service the set-up will use, and the requests are cleared
    // afterwards, so a save counted later can only come from the set-up.
    larktest::runAsync(io, service->ensureZone());
    world.database->clearRequests();
    return service;
  };
  make(options);
  files->start();
  ASSERT_TRUE(runUntil([&] { return files->state->kind() == Kind::running; }));
  EXPECT_EQ(world.database->count(Request::saveZone), 0);
}

TEST_F(CloudFilesTest, DestroyingTheObjectEndsItsWaitingTasks) {
  world.signOut();
  make();
  files->start();
  ASSERT_TRUE(runUntil([&] { return files->state->kind() == Kind::failed; }));
  files.reset();
  settle();
  const auto asked = world.database->count(Request::accountStatus);
  // With a retry every 20 ms, a surviving task would ask about five more times in this span. The
  // count is taken after a first settling, so that a request already on its way does not disturb
  // it.
  settle(std::chrono::milliseconds(100));
  EXPECT_EQ(world.database->count(Request::accountStatus), asked);
}

TEST_F(CloudFilesTest, DestroyingTheObjectBeforeItsFollowUpTasksStart) {
  // An icon to purge and, below, a peer to publish give the follow-up tasks something to send;
  // otherwise an empty request list would prove nothing.
  larktest::writeText(world.stateFile, R"({ "artifacts" : {}, "uploadedIcons" : { "abc" : "abc" } })");
  make();
  files->setOwnPeer(tw::PeerRecord(tw::RelayIdentity().publicKeys(), tw::CKSchema::PeerKind::mac, "Studio"));
  // Stops the loop right after the success step, before the tasks it started get their first turn.
  auto stop = files->state.observe([&](const State& s) {
    // Stopping from inside the state change leaves the follow-up tasks queued but not begun, so
    // the object is destroyed with all of them still ahead.
    if (s.kind() == Kind::running) io.stop();
  });
  files->start();
  ASSERT_TRUE(runUntil([&] { return files->state->kind() == Kind::running; }));
  world.database->clearRequests();
  // The observer has to go first: if it stayed, it could act on an object that is being destroyed.
  stop.reset();
  files.reset();
  settle();
  EXPECT_TRUE(world.database->requests().empty());
}

// ---- maintenance ----------------------------------------------------------------------------------

TEST_F(CloudFilesTest, MaintenanceDeletesOldUploadsButSparesTheRunningBuild) {
  auto options = world.options();
  options.maintenanceInterval = std::chrono::hours(1);  // passes are run by the test
  makeRunning(options);
  log.emplace();
  auto running = startBuild();
  const auto old = world.clock - std::chrono::minutes(31);
  const auto id = running->id.string();
  std::string lowered = id;
  // The cast matters because std::tolower is undefined for a negative char. The lowered name shows
  // that the build's id is compared without regard to letter case.
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::vector<std::string> names{
      "artifact-" + id + "-ipa",                            // the running build's
      "artifact-" + lowered + "-manifest",                  // the same build, in other letters
      "artifact-11111111-2222-3333-4444-555555555555-ipa",  // an old upload
      "artifact-nodash",                                    // no id part: never spared
  };
  for (const auto& name : names) await(files->bookkeeping()->recordArtifact(name, old));
  await(files->bookkeeping()->recordArtifact("artifact-recent-ipa", world.clock - std::chrono::minutes(29)));
  world.database->clearRequests();

  await(files->runMaintenance());
  auto deleted = deletedNames(*world.database);
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted,
            (std::vector<std::string>{"artifact-11111111-2222-3333-4444-555555555555-ipa", "artifact-nodash"}));
  EXPECT_TRUE(log->contains("Deleted 2 upload(s) older than 30 minutes"));
  auto kept = bookkeepingState().artifacts;
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_TRUE(kept.count(names[0]));
  EXPECT_TRUE(kept.count(names[1]));

  // Nothing old left but the running build's: no request, no log line.
  world.database->clearRequests();
  log.emplace();
  await(files->runMaintenance());
  EXPECT_TRUE(deletedNames(*world.database).empty());
  EXPECT_FALSE(log->contains("upload(s)"));

  // Once the build has ended, its uploads go with the next pass.
  scripted.succeed(running->id);
  // Waits for the service to let go of the build as well as for its end, because the maintenance
  // spares the uploads of the current build.
  ASSERT_TRUE(runUntil([&] { return running->isFinished() && !*builds.current; }));
  await(files->runMaintenance());
  // Only the 29-minute note is left; the clock has not moved between the passes.
  EXPECT_EQ(bookkeepingState().artifacts.size(), 1u);
  EXPECT_TRUE(log->contains("Deleted 2 upload(s) older than 30 minutes"));
}

TEST_F(CloudFilesTest, AFailedMaintenanceDeletionKeepsTheNotes) {
  auto options = world.options();
  options.maintenanceInterval = std::chrono::hours(1);
  makeRunning(options);
  await(files->bookkeeping()->recordArtifact("artifact-A-ipa", world.clock - std::chrono::hours(1)));
  // One fault, used up by the first pass. Notes are dropped only after the cloud has confirmed the
  // deletion; dropped earlier, the upload would stay in iCloud with nothing to lead a later pass
  // to it.
  world.database->failNext(Request::modifyRecords, Fault{.code = CloudErrorCode::quotaExceeded, .description = "Full"});
  await(files->runMaintenance());
  EXPECT_TRUE(log->contains("Deleting old uploads failed: Full"));
  EXPECT_TRUE(bookkeepingState().artifacts.count("artifact-A-ipa"));

  await(files->runMaintenance());
  EXPECT_TRUE(bookkeepingState().artifacts.empty());
}

TEST_F(CloudFilesTest, TheMaintenanceLoopPassesAtOnceAndThenAfterEachInterval) {
  make();
  files->start();
  ASSERT_TRUE(runUntil([&] { return files->state->kind() == Kind::running; }));
  // Noted after the first pass: a later one deletes it.
  settle();
  await(files->bookkeeping()->recordArtifact("artifact-B-ipa", world.clock - std::chrono::hours(1)));
  EXPECT_TRUE(runUntil([&] { return bookkeepingState().artifacts.empty(); }));
}

// ---- this Mac's Peer record ---------------------------------------------------------------------------

TEST_F(CloudFilesTest, TheOwnPeerIsPublishedOnceTheSetUpSucceeds) {
  world.signOut();
  make();
  files->start();
  tw::RelayIdentity mac;
  tw::PeerRecord own(mac.publicKeys(), tw::CKSchema::PeerKind::mac, "Studio");
  // The set-up cannot succeed yet, so the record is only kept; the empty list of saves below shows
  // that nothing was sent early.
  files->setOwnPeer(own);
  ASSERT_TRUE(runUntil([&] { return files->state->kind() == Kind::failed; }));
  settle();
  EXPECT_TRUE(savedNames(*world.database).empty());

  // A device had hidden this Mac.
  saveDirectly(*world.otherConnection(), {tw::CKSchema::makeHiddenMacRecord(mac.id())});
  world.signIn();
  ASSERT_TRUE(runUntil([&] { return log->contains("Published this Mac in iCloud"); }));
  settle();
  // One save and no more: the hidden record is removed by a deletion, which this list does not
  // include. The saves made by the second connection bypass the counting database and do not show
  // either.
  EXPECT_EQ(savedNames(*world.database), (std::vector<std::string>{"peer-" + mac.id()}));
  auto stored = tw::PeerRecord::from(world.local->fetchRecord({"peer-" + mac.id(), tw::CKSchema::zoneID()}));
  EXPECT_EQ(stored, own);
  EXPECT_FALSE(exists(*world.local, "hidden-" + mac.id()));
  EXPECT_FALSE(log->contains("Showing this Mac again"));

  // While running a new record is published at once, in a task of its own.
  world.database->clearRequests();
  tw::PeerRecord renamed(mac.publicKeys(), tw::CKSchema::PeerKind::mac, "Studio 2");
  files->setOwnPeer(renamed);
  ASSERT_TRUE(runUntil([&] { return log->count("Published this Mac in iCloud") == 2; }));
  // Still the set-up, the maintenance loop, a publication and the purge: publishing again does not
  // make the count grow.
  EXPECT_EQ(files->taskCount(), 4u);
  EXPECT_EQ(tw::PeerRecord::from(world.local->fetchRecord({"peer-" + mac.id(), tw::CKSchema::zoneID()}))->name,
            "Studio 2");
}

TEST_F(CloudFilesTest, PublicationFailuresAreLoggedAndTheHiddenRecordStillGoes) {
  makeRunning();
  tw::RelayIdentity mac;
  saveDirectly(*world.otherConnection(), {tw::CKSchema::makeHiddenMacRecord(mac.id())});
  files->setOwnPeer(tw::PeerRecord(mac.publicKeys(), tw::CKSchema::PeerKind::mac, "Studio"));
  // Nothing to publish yet when no record was given: the set-up's publication did nothing.
  EXPECT_FALSE(log->contains("Publishing this Mac"));

  // The publication was started above, but its task gets no turn until the loop runs, so this
  // fault is still in time for its save. Earlier, before makeRunning(), it could have hit another
  // request.
  world.database->failNext(Request::modifyRecords,
                           Fault{.code = CloudErrorCode::quotaExceeded, .description = "Storage full"});
  // The save fails and the hidden record goes all the same: the two steps are tried independently,
  // and each failure has its own log line.
  ASSERT_TRUE(runUntil([&] { return !exists(*world.local, "hidden-" + mac.id()); }));
  settle();
  EXPECT_TRUE(log->contains("Publishing this Mac in iCloud failed: Storage full"));

  // Faults go to the next requests in turn: the save passes this one, the deletion meets it.
  world.database->failNext(Request::modifyRecords,
                           Fault{.code = CloudErrorCode::permissionFailure,
                                 .recordNames = {"hidden-" + mac.id()},
                                 .description = "Not allowed"},
                           2);
  // The hidden record is already gone, yet its deletion is sent again, because publishing does not
  // look first whether the record exists. That is why the fault can meet it.
  await(files->publishOwnPeer());
  EXPECT_TRUE(log->contains("Showing this Mac again on the iPhones failed: Not allowed"));
}

// ---- the former iCloud communication -------------------------------------------------------------------

TEST_F(CloudFilesTest, LegacyRecordsArePurgedOnceAndTheirMapsDropped) {
  larktest::writeText(world.stateFile, R"({
  "artifacts" : { "artifact-X-ipa" : "2026-01-01T00:00:00Z" },
  "finishedRequests" : { "REQ-1" : "2026-01-01T00:00:00Z" },
  "requestProjects" : { "X" : "P" },
  "uploadedIcons" : { "abc" : "abc" }
})");
  auto options = world.options();
  options.maintenanceInterval = std::chrono::hours(1);
  world.clock = tw::Date{};  // the old upload is not old yet: the maintenance leaves it
  saveDirectly(*world.otherConnection(),
               {platform::CloudRecord("Host", {std::string("host-") + kHostID, tw::CKSchema::zoneID()})});
  makeRunning(options);
  ASSERT_TRUE(runUntil([&] { return log->contains("Deleted 5 record(s) of the former iCloud communication"); }));
  EXPECT_FALSE(exists(*world.local, std::string("host-") + kHostID));
  auto deleted = deletedNames(*world.database);
  for (const auto& name : {std::string("host-") + kHostID, std::string("presence-") + kHostID,
                           std::string("icon-") + kHostID + "-abc", std::string("REQ-1"), std::string("notice-REQ-1")})
    EXPECT_NE(std::find(deleted.begin(), deleted.end(), name), deleted.end()) << name;

  auto state = bookkeepingState();
  // The purged maps become absent, not empty, and so mark that nothing is left to purge. The
  // project map and the upload notes are not part of this and stay.
  EXPECT_FALSE(state.finishedRequests);
  EXPECT_FALSE(state.uploadedIcons);
  EXPECT_EQ(state.requestProjects, (std::map<std::string, std::string>{{"X", "P"}}));
  EXPECT_EQ(state.artifacts.size(), 1u);

  // A second purge finds nothing to do and sends nothing.
  world.database->clearRequests();
  log.emplace();
  // Called directly with the running service, so the check does not depend on when the follow-up
  // task runs.
  await(files->purgeLegacyRecords(files->service()));
  EXPECT_TRUE(world.database->requests().empty());
  EXPECT_FALSE(log->contains("former"));
}

TEST_F(CloudFilesTest, AFailedPurgeKeepsTheLegacyMaps) {
  larktest::writeText(world.stateFile, R"({ "artifacts" : {}, "uploadedIcons" : { "abc" : "abc" } })");
  // No peer was given and there are no upload notes, so the purge sends the first modification and
  // this fault reaches it.
  world.database->failNext(Request::modifyRecords, Fault{.code = CloudErrorCode::badDatabase, .description = "Broken"});
  auto options = world.options();
  options.maintenanceInterval = std::chrono::hours(1);
  makeRunning(options);
  ASSERT_TRUE(runUntil([&] { return log->contains("Deleting the former communication records failed: Broken"); }));
  // With the map kept, a later purge can still work out which icon records to delete.
  EXPECT_TRUE(bookkeepingState().uploadedIcons);
}

// ---- device lookups -----------------------------------------------------------------------------------

TEST_F(CloudFilesTest, DeviceLookupsNeedARunningICloud) {
  world.signOut();
  make();
  // Covers both ways to ask: the fetch throws, so that a caller can tell "not ready" from "no such
  // device", while the lookup logs the failure and answers with nothing.
  auto expectNotReady = [&] {
    try {
      await(files->fetchDevicePeer("abc"));
      ADD_FAILURE() << "the fetch did not fail";
    } catch (const tw::BuildError& e) {
      EXPECT_EQ(e.phase, BuildPhase::preparing);
      EXPECT_EQ(e.code, tw::BuildErrorCode::cloudKitUnavailable);
      EXPECT_EQ(e.summary, "iCloud is not ready on the Mac.");
      EXPECT_FALSE(e.suggestion);
    }
    EXPECT_EQ(await(files->lookUpDevice("abc")), std::nullopt);
    EXPECT_TRUE(log->contains("Looking up a device in iCloud failed: iCloud is not ready on the Mac."));
  };
  expectNotReady();  // before start
  files->start();
  ASSERT_TRUE(runUntil([&] { return files->state->kind() == Kind::failed; }));
  // An existing service is not enough for a lookup; the state has to be running.
  expectNotReady();  // failed, though the service exists
}

TEST_F(CloudFilesTest, AFailedFetchIsKeptApartFromAMissingRecord) {
  makeRunning();
  tw::RelayIdentity phone;
  EXPECT_EQ(await(files->fetchDevicePeer(phone.id())), std::nullopt);

  // Each fault is used up by one request, so it is set again for the lookup. The same failure is
  // thrown by the fetch and becomes an empty answer in the lookup.
  world.database->failNext(Request::fetchRecord,
                           Fault{.code = CloudErrorCode::notAuthenticated, .description = "Signed out"});
  EXPECT_THROW(await(files->fetchDevicePeer(phone.id())), lark::CloudKitError);
  world.database->failNext(Request::fetchRecord,
                           Fault{.code = CloudErrorCode::notAuthenticated, .description = "Signed out"});
  EXPECT_EQ(await(files->lookUpDevice(phone.id())), std::nullopt);
  EXPECT_TRUE(log->contains("Looking up a device in iCloud failed: Signed out"));
}

// ---- deleting one build's uploads ---------------------------------------------------------------------

TEST_F(CloudFilesTest, DeletingABuildsUploadsNeedsTheService) {
  auto options = world.options();
  // Without a container the start ends as disabled and no service is made, so the deletion has
  // nothing to go through. It reports the uploading phase, where a device lookup reports
  // preparing.
  options.bundle = lark::Bundle(std::nullopt, {});
  make(options);
  files->start();
  try {
    await(files->deleteArtifacts(tw::Uuid::random()));
    ADD_FAILURE() << "the deletion did not fail";
  } catch (const tw::BuildError& e) {
    EXPECT_EQ(e.phase, BuildPhase::uploading);
    EXPECT_EQ(e.code, tw::BuildErrorCode::cloudKitUnavailable);
    EXPECT_EQ(e.summary, "iCloud is not ready on the Mac.");
  }
}

// Unlike a lookup, a deletion needs only the service and not the running state, so it is attempted
// here and the cloud's own error reaches the caller.
TEST_F(CloudFilesTest, DeletingABuildsUploadsWhileSignedOutTriesAndPassesTheFailureOn) {
  world.signOut();
  make();
  files->start();
  ASSERT_TRUE(runUntil([&] { return files->state->kind() == Kind::failed; }));
  const auto id = tw::Uuid::random();
  const auto ipa = "artifact-" + id.string() + "-ipa";
  await(files->bookkeeping()->recordArtifact(ipa, world.clock));
  world.database->failNext(Request::modifyRecords,
                           Fault{.code = CloudErrorCode::notAuthenticated, .description = "Signed out"});
  EXPECT_THROW(await(files->deleteArtifacts(id)), lark::CloudKitError);
  // The failed deletion leaves the note in place, so the maintenance can still find the upload
  // later.
  EXPECT_TRUE(bookkeepingState().artifacts.count(ipa));
  // Both names are asked for although only the ipa was noted: they are derived from the build's
  // id, not from the notes. The list shows what was requested, including requests that failed.
  EXPECT_EQ(deletedNames(*world.database), (std::vector<std::string>{ipa, "artifact-" + id.string() + "-manifest"}));
}

}  // namespace

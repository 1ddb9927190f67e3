/*
 * Checks how a device session starts, follows, watches and cancels builds for a connected device.
 * A test usually connects a client, sends a request through it and compares the answer with what
 * the service, the host and the history then hold. Builds move on when a test reports a phase,
 * finishes them or cancels them, which makes it possible to look at a running and a queued build
 * at rest. Messages that the Mac sends unasked are counted apart from its answers.
 */
#include <gtest/gtest.h>

#include "LarkspireServer/Sessions/DeviceSession.hpp"
#include "tests/LarkspireServer/Sessions/SessionTestSupport.hpp"
#include "tests/support/Waiting.hpp"

namespace {

using namespace sessiontest;
using tw::BuildPhase;
using tw::RequestedDeployMode;

// Each test starts with one project and makes the connection itself, so that it can pair or
// remember a device beforehand.
class DeviceSessionBuildTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    appID = addProject("App");
  }

  static tw::DeviceInfo phoneDevice() {
    return larktest::device("00008140-000A1B2C3D4E", "Anna's iPhone 17", "iPhone17,1", "26.0");
  }
  // Makes the phone known to the Mac and maps "install-1" to it, the installation id that the
  // default hello carries. The refresh itself counts as a call of deviceList, which tests that
  // count calls have to allow for.
  void rememberDevice() {
    deviceList.devices = {phoneDevice()};
    run(deviceStore.refresh());
    mappings.mappings.set(
        {{"install-1", tw::DeviceMapping{"install-1", phoneDevice().udid, phoneDevice().name, phoneDevice().model}}});
  }
  // Two Mac-known devices of which none matches the hello: the resolver offers candidates.
  void offerCandidates() {
    deviceList.devices = {larktest::device("A", "iPad", "iPad16,3", "26.0"),
                          larktest::device("B", "Old", "iPhone12,1", "18.0")};
  }

  // The default request fits the project of the fixture. Without a buildID, the id of the build is
  // known only from the answer.
  tw::StartBuild startRequest(RequestedDeployMode mode = RequestedDeployMode::automatic,
                              std::optional<tw::Uuid> buildID = std::nullopt) {
    return tw::StartBuild{
        .projectID = appID, .scheme = "App", .configuration = "Debug", .deployMode = mode, .buildID = buildID};
  }
  tw::BuildAccepted start(tw::StartBuild request) { return run(client->startBuild(std::move(request))); }
  std::optional<tw::ErrorPayload> startFailure(tw::StartBuild request) {
    return run(errorOf(client->startBuild(std::move(request))));
  }
  // The request as the build service got it.
  const lark::BuildRequest& submitted(const tw::Uuid& id) { return service.job(id)->request; }

  // What the Mac sent unasked from now on, as "status <phase>" and "finished <phase>".
  std::vector<std::string> unasked() {
    // Lets messages that are still under way arrive before the list is read.
    poll();
    std::vector<std::string> out;
    auto sent = sentByMac();
    for (std::size_t i = seen; i < sent.size(); ++i) {
      const auto& e = sent[i];
      // Answers to requests are skipped, so a status sent in reply to a watch or a cancel does not
      // appear in the list.
      if (e.replyTo) continue;
      if (auto* s = e.message.payloadIf<Kind::buildStatus>())
        out.push_back("status " + std::string(tw::rawValue(s->phase)));
      else if (auto* r = e.message.payloadIf<Kind::buildFinished>())
        out.push_back("finished " + std::string(tw::rawValue(r->phase)));
      else
        out.push_back(std::string(tw::rawValue(e.message.kind())));
    }
    // The next call begins behind everything read so far. Tests also call this method just to drop
    // the messages of their setup.
    seen = sent.size();
    return out;
  }
  // Waits until the service has taken the report from the pipeline's strand.
  void report(const tw::Uuid& id, BuildPhase phase, std::string detail) {
    scripted.report(id, lark::PipelineUpdate{.phase = phase, .detail = detail});
    // Phase and detail are both compared, because the job may already be in that phase before the
    // report arrives.
    runUntil([&] {
      const auto& status = *service.job(id)->status;
      return status.phase == phase && status.detail == detail;
    });
    poll();
  }
  void finish(const tw::Uuid& id) {
    scripted.succeed(id);
    ASSERT_TRUE(runUntil([&] { return service.job(id)->isFinished(); }));
    poll();
  }

  tw::Uuid appID;
  // How many entries of sentByMac() earlier calls of unasked() have gone through.
  std::size_t seen = 0;
};

// ---- starting -------------------------------------------------------------------------------------

TEST_F(DeviceSessionBuildTest, LocalBuildForTheRememberedDevice) {
  pairDevice();
  rememberDevice();
  connect();
  // Has to exist before the build is started, or the line checked at the end would be missed.
  larktest::LogCapture logs;
  auto accepted = start(startRequest(RequestedDeployMode::local));

  EXPECT_EQ(accepted.queuePosition, 0);
  const auto& r = submitted(accepted.buildID);
  EXPECT_EQ(r.id, accepted.buildID);
  EXPECT_EQ(r.projectID, appID);
  EXPECT_EQ(r.scheme, "App");
  EXPECT_EQ(r.configuration, "Debug");
  EXPECT_EQ(r.deployMode, RequestedDeployMode::local);
  EXPECT_EQ(r.deviceUDID, phoneDevice().udid);
  EXPECT_EQ(r.deviceName, phoneDevice().name);
  EXPECT_FALSE(r.isForVisionPro);
  // The hello calls the device "Anna's iPhone", without the 17, so this name cannot come from
  // there.
  EXPECT_EQ(r.origin, lark::BuildOrigin::device("Anna's iPhone 17")) << "the paired record's device name";
  EXPECT_EQ(deviceList.calls, 1) << "only the refresh that remembered it";

  EXPECT_EQ(host->owners.at(accepted.buildID), deviceID);
  EXPECT_EQ(session->followedBuilds(), std::set<tw::Uuid>{accepted.buildID});
  EXPECT_EQ(paired.device(deviceID)->lastBuildAt, r.createdAt);
  ASSERT_TRUE(history.summary(accepted.buildID));
  EXPECT_EQ(history.summary(accepted.buildID)->submission.installationID, "install-1");
  EXPECT_TRUE(logs.contains("Build " + accepted.buildID.string() + " started by Anna's iPhone 17"));
}

// Runs one connection through the deploy modes. Remote mode does not look for a device, automatic
// mode tries to and can go on without one, and local mode needs one.
TEST_F(DeviceSessionBuildTest, TargetDeviceByDeployMode) {
  struct Case {
    const char* name;
    RequestedDeployMode mode;
    bool remembered;
    bool candidates;
    bool resolves;  // a resolution is attempted
    bool submittedWithDevice;
  };
  const std::vector<Case> cases = {
      {"remote, nothing remembered", RequestedDeployMode::remote, false, false, false, false},
      {"remote, remembered", RequestedDeployMode::remote, true, false, false, false},
      {"auto, candidates", RequestedDeployMode::automatic, false, true, true, false},
      {"auto, resolved now", RequestedDeployMode::automatic, false, false, true, true},
      {"local, resolved now", RequestedDeployMode::local, false, false, true, true},
  };
  pairDevice();
  connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the mapping and the name that the case before may have left; otherwise a later case
    // would find its device already remembered.
    mappings.mappings.set({});
    paired.setDeviceName(deviceID, "");
    if (c.remembered) rememberDevice();
    if (c.candidates)
      offerCandidates();
    else
      deviceList.devices = {phoneDevice()};
    // Taken after the setup, because rememberDevice has already caused one call by its refresh.
    const int callsBefore = deviceList.calls;

    auto accepted = start(startRequest(c.mode));
    const auto& r = submitted(accepted.buildID);
    EXPECT_EQ(deviceList.calls - callsBefore, c.resolves ? 1 : 0);
    // With candidates but no match, the resolution is tried and the automatic build still goes out
    // without a device. For a remote build even a remembered device stays out of the request.
    EXPECT_EQ(r.deviceUDID.has_value(), c.submittedWithDevice);
    EXPECT_EQ(r.deviceName.has_value(), c.submittedWithDevice);
    if (c.remembered || (c.resolves && !c.candidates)) {
      EXPECT_EQ(paired.device(deviceID)->deviceName, phoneDevice().name) << "the name is noted in any mode";
    }
    // Ends the build, so that the one of the next case does not have to queue behind it.
    service.cancel(accepted.buildID);
    poll();
  }
}

TEST_F(DeviceSessionBuildTest, LocalBuildWithoutAKnownDeviceIsRefused) {
  connect();
  offerCandidates();
  // An automatic build gets through with the same two candidates. A local one has no target then
  // and is refused before the service sees it.
  auto error = startFailure(startRequest(RequestedDeployMode::local));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ProtocolErrorCode::deviceNotResolved);
  EXPECT_EQ(error->message, "The Mac does not know which device you are. Send resolveDevice (and selectDevice) first.");
  EXPECT_FALSE(error->buildError);
  EXPECT_TRUE(scripted.order.empty()) << "nothing was submitted";
  EXPECT_TRUE(host->registered.empty());
}

TEST_F(DeviceSessionBuildTest, RefusedSubmissionCarriesTheBuildError) {
  connect();
  // Remote mode needs no device, so the refusal below comes from the configuration and not from a
  // failed resolution.
  auto request = startRequest(RequestedDeployMode::remote);
  request.configuration = "Profiling";
  auto error = startFailure(request);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ProtocolErrorCode::invalidRequest);
  // This error was raised by the build service, so it brings the build error along and uses its
  // summary as the message. The refusal for a missing device has no build error.
  ASSERT_TRUE(error->buildError);
  EXPECT_EQ(error->message, error->buildError->summary);
  EXPECT_FALSE(error->message.empty());
  EXPECT_TRUE(host->registered.empty());
  EXPECT_TRUE(session->followedBuilds().empty());
}

// A proposed id is a wish. If it is taken, the start still succeeds under another id, so the
// device has to go on with the id from the answer.
TEST_F(DeviceSessionBuildTest, ProposedBuildIdsAreUsedOnlyWhileFree) {
  connect();
  const auto fresh = tw::Uuid::random();
  auto first = start(startRequest(RequestedDeployMode::remote, fresh));
  EXPECT_EQ(first.buildID, fresh);

  auto repeated = start(startRequest(RequestedDeployMode::remote, fresh));
  EXPECT_NE(repeated.buildID, fresh) << "the id belongs to a running job";
  // The first build is still running, so this one has one build ahead of it.
  EXPECT_EQ(repeated.queuePosition, 1);

  const auto filed = tw::Uuid::random();
  // Written straight to the history, so the service has no job with this id and only a look into
  // the history can find it taken.
  history.record(tw::BuildRequestSubmission::create(filed.string(), "", appID, "App", "Debug", "old", "iPhone17,1",
                                                    "26.0", std::nullopt, std::chrono::system_clock::now(),
                                                    RequestedDeployMode::remote, false),
                 tw::BuildStatus{.buildID = filed, .phase = BuildPhase::queued});
  auto third = start(startRequest(RequestedDeployMode::remote, filed));
  EXPECT_NE(third.buildID, filed) << "the id is in the history";
}

TEST_F(DeviceSessionBuildTest, OriginAndVisionProFromTheHello) {
  struct Case {
    const char* name;
    std::optional<std::string> deviceName;
    std::string model;
    std::string origin;
    bool visionPro;
  };
  // Without a device name the model stands in as the origin. The model also decides whether the
  // build is for Vision Pro.
  const std::vector<Case> cases = {
      {"named", "Anna's Vision Pro", "RealityDevice14,1", "Anna's Vision Pro", true},
      {"unnamed", std::nullopt, "iPhone17,1", "iPhone17,1", false},
  };
  auto hello = makeHello();
  connect(hello);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hello.deviceName = c.deviceName;
    hello.model = c.model;
    // A new hello on the open connection replaces the earlier one, so the cases need no reconnect.
    ask(TWMessage::hello(hello));
    auto accepted = start(startRequest(RequestedDeployMode::remote));
    EXPECT_EQ(submitted(accepted.buildID).origin, lark::BuildOrigin::device(c.origin)) << "no paired record";
    EXPECT_EQ(submitted(accepted.buildID).isForVisionPro, c.visionPro);
  }
}

// Holds a start in the middle of its device resolution, lets a second hello arrive and then
// releases it. Had the session read the hello again after the wait, the build would be filed under
// "install-2" and marked for Vision Pro.
TEST_F(DeviceSessionBuildTest, ARequestKeepsTheHelloItStartedWith) {
  connect();
  deviceList.devices = {phoneDevice()};
  deviceList.gate.closed = true;
  std::optional<tw::BuildAccepted> accepted;
  // The start runs beside the test, since waiting for its answer here would never end while the
  // gate is closed. Client and request are taken by value, so the coroutine keeps them alive while
  // it is suspended.
  auto startIt = [](std::shared_ptr<TWClient> c, tw::StartBuild r,
                    std::optional<tw::BuildAccepted>* out) -> tw::Task<void> {
    *out = co_await c->startBuild(std::move(r));
  };
  asio::co_spawn(io, startIt(client, startRequest(), &accepted), asio::detached);
  // The second hello must not be sent before the start has reached the gate, or the request would
  // begin with the newer hello.
  ASSERT_TRUE(runUntil([&] { return deviceList.gate.waiting == 1; }));

  auto newer = makeHello("install-2");
  newer.model = "RealityDevice14,1";
  newer.deviceName = "Anna's Vision Pro";
  ask(TWMessage::hello(newer));
  deviceList.gate.open();
  ASSERT_TRUE(runUntil([&] { return accepted.has_value(); }));
  const auto& r = submitted(accepted->buildID);
  EXPECT_EQ(r.origin, lark::BuildOrigin::device("Anna's iPhone"));
  EXPECT_FALSE(r.isForVisionPro);
  EXPECT_EQ(r.deviceUDID, phoneDevice().udid);
  EXPECT_EQ(history.summary(accepted->buildID)->submission.installationID, "install-1");
}

// ---- following ------------------------------------------------------------------------------------

TEST_F(DeviceSessionBuildTest, AStartedBuildIsFollowedToItsEnd) {
  connect();
  auto accepted = start(startRequest(RequestedDeployMode::remote));
  const auto id = accepted.buildID;
  report(id, BuildPhase::preparing, "Checking device…");
  report(id, BuildPhase::building, "Compiling");
  finish(id);
  // The queued status comes from the submission itself. After it, each report and the end give one
  // message each.
  EXPECT_EQ(unasked(),
            (std::vector<std::string>{"status queued", "status preparing", "status building", "finished succeeded"}));
  // The result is the last message of a build. With it the id leaves the set, and the late events
  // below must send nothing.
  EXPECT_TRUE(session->followedBuilds().empty());

  // A later event of the same build (from a relay host that still holds its owner) sends nothing.
  session->forward(BuildEvent::status(tw::BuildStatus{.buildID = id, .phase = BuildPhase::building}), true);
  session->forward(BuildEvent::finished(**service.job(id)->result), true);
  EXPECT_TRUE(unasked().empty());

  // The device reads them in the same order.
  std::vector<Kind> kinds;
  // The updates are first asked for here, after the build has ended, and all four messages must
  // still be there in order.
  auto updates = client->updates();
  for (int i = 0; i < 4; ++i) {
    auto next = run(larktest::nextWithin(updates, larktest::kWaitLimit));
    ASSERT_TRUE(next);
    kinds.push_back(next->kind());
  }
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::buildStatus, Kind::buildStatus, Kind::buildStatus, Kind::buildFinished}));
}

TEST_F(DeviceSessionBuildTest, NothingIsSentWhileTheOwnerIsOffline) {
  connect();
  auto accepted = start(startRequest(RequestedDeployMode::remote));
  // Drops the queued status that was sent while the owner was still online.
  unasked();
  host->ownerOnline = false;
  report(accepted.buildID, BuildPhase::building, "Compiling");
  finish(accepted.buildID);
  EXPECT_TRUE(unasked().empty());
  EXPECT_TRUE(session->followedBuilds().empty()) << "the device asks for the result itself";
}

TEST_F(DeviceSessionBuildTest, WatchBuild) {
  connect();
  // This build keeps running, so the next one stays in the queue.
  auto running = start(startRequest(RequestedDeployMode::remote));
  auto done = start(startRequest(RequestedDeployMode::remote));
  service.cancel(done.buildID);  // a queued job finishes at once
  poll();

  auto finished = run(client->watchBuild(done.buildID));
  ASSERT_EQ(finished.kind(), Kind::buildFinished);
  EXPECT_EQ(finished.payload<Kind::buildFinished>().phase, BuildPhase::cancelled);

  auto status = run(client->watchBuild(running.buildID));
  ASSERT_EQ(status.kind(), Kind::buildStatus);
  // The fields are compared one by one, because updatedAt comes back cut to whole milliseconds and
  // the statuses as a whole could differ.
  const auto& update = status.payload<Kind::buildStatus>();
  const auto& job = *service.job(running.buildID)->status;
  EXPECT_EQ(update.buildID, job.buildID);
  EXPECT_EQ(update.phase, job.phase);
  EXPECT_EQ(update.detail, job.detail);
  EXPECT_EQ(update.queuePosition, job.queuePosition);
  EXPECT_EQ(update.updatedAt, std::chrono::floor<std::chrono::milliseconds>(job.updatedAt)) << "sent with milliseconds";
  EXPECT_TRUE(session->followedBuilds().count(running.buildID));
  // Watching a finished build answers with its result and does not start to follow it, as no more
  // events will come.
  EXPECT_FALSE(session->followedBuilds().count(done.buildID));

  const auto unknown = tw::Uuid::random();
  auto error = run(errorOf(client->watchBuild(unknown)));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ProtocolErrorCode::unknownBuild);
  EXPECT_EQ(error->message, "Unknown build " + unknown.string() + ".");
}

TEST_F(DeviceSessionBuildTest, WatchingABuildOfAnotherDeviceAnswersItsStateOnly) {
  connect();
  // Submitted to the service directly and not through the session, so the owner has to be entered
  // in the host by hand.
  lark::BuildRequest other;
  other.id = tw::Uuid::random();
  other.projectID = appID;
  other.scheme = "App";
  other.configuration = "Debug";
  other.deployMode = RequestedDeployMode::remote;
  other.origin = lark::BuildOrigin::device("Other phone");
  other.createdAt = std::chrono::system_clock::now();
  run(service.submit(other));
  host->owners[other.id] = std::string(64, 'b');
  unasked();

  EXPECT_EQ(run(client->watchBuild(other.id)).kind(), Kind::buildStatus);
  report(other.id, BuildPhase::building, "Compiling");
  finish(other.id);
  EXPECT_TRUE(unasked().empty()) << "events reach the owner's session only";
  // The watch did add the id to the set. It stays there after the end of the build, because the
  // finished event goes to the owner and does not reach this session.
  EXPECT_TRUE(session->followedBuilds().count(other.id));
}

// The answer to a cancel depends on the state of the job. A queued build ends at once and its
// result is the answer; a running one has to stop first, so the answer is a status and the result
// follows later.
TEST_F(DeviceSessionBuildTest, CancelBuild) {
  connect();
  auto running = start(startRequest(RequestedDeployMode::remote));
  auto queued = start(startRequest(RequestedDeployMode::remote));
  unasked();

  auto dropped = run(client->cancelBuild(queued.buildID));
  ASSERT_EQ(dropped.kind(), Kind::buildFinished);
  EXPECT_EQ(dropped.payload<Kind::buildFinished>().phase, BuildPhase::cancelled);

  auto stopping = run(client->cancelBuild(running.buildID));
  ASSERT_EQ(stopping.kind(), Kind::buildStatus);
  EXPECT_EQ(stopping.payload<Kind::buildStatus>().detail, "Cancelling…");
  ASSERT_TRUE(runUntil([&] { return service.job(running.buildID)->isFinished(); }));
  // The result of the queued build is sent unasked as well, in addition to the answer. The
  // "Cancelling…" status appears only as an answer.
  EXPECT_EQ(unasked(), (std::vector<std::string>{"finished cancelled", "finished cancelled"}))
      << "both were followed to their results";

  const auto unknown = tw::Uuid::random();
  auto error = run(errorOf(client->cancelBuild(unknown)));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ProtocolErrorCode::unknownBuild);
  EXPECT_EQ(error->message, "Unknown build " + unknown.string() + ".");
}

TEST_F(DeviceSessionBuildTest, ActivityTokensOnlyForOwnBuilds) {
  connect();
  auto own = start(startRequest(RequestedDeployMode::remote));
  EXPECT_EQ(ask(TWMessage::setActivityToken(tw::ActivityToken{own.buildID, "la-token"})).kind(), Kind::ok);
  EXPECT_EQ(host->tokens.at(own.buildID), "la-token");

  const auto foreign = tw::Uuid::random();
  // The build has an owner, just not this device, so the refusal rests on who owns it. The token
  // must not reach the host.
  host->owners[foreign] = std::string(64, 'b');
  auto error = errorFor(TWMessage::setActivityToken(tw::ActivityToken{foreign, "la-token"}));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ProtocolErrorCode::unknownBuild);
  EXPECT_EQ(error->message, "This device did not start build " + foreign.string() + ".");
  EXPECT_FALSE(host->tokens.count(foreign));
}

TEST_F(DeviceSessionBuildTest, CurrentStatusWithoutTheHost) {
  connect();
  auto accepted = start(startRequest(RequestedDeployMode::remote));
  EXPECT_EQ(session->currentStatus(accepted.buildID).kind(), Kind::buildStatus);
  // Both pointers to the host have to go before it can be destroyed; the session itself lives on
  // through the fixture's own pointer.
  auto keep = host;
  host->session.reset();
  host.reset();
  keep.reset();
  // The service still has the job, but without its host the session answers as if the build were
  // unknown.
  auto answer = session->currentStatus(accepted.buildID);
  ASSERT_EQ(answer.kind(), Kind::error);
  EXPECT_EQ(answer.payload<Kind::error>().message, "Unknown build " + accepted.buildID.string() + ".");
}

}  // namespace

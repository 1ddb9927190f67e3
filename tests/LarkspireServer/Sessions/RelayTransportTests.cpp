// The relay host without a relay: start, state, admission, verification and the push rules, with
// the connection's events handed in by the test.
#include "LarkspireServer/Builds/BuildJob.hpp"
#include "Platform/MemorySecretStore.hpp"
#include "TidewellKit/Relay/TWKeychain.hpp"
#include "tests/LarkspireServer/Sessions/RelayTransportTestSupport.hpp"

using namespace std::chrono_literals;
using lark::RelayTransport;
using State = lark::RelayTransport::State;
using ConnState = tw::RelayConnection::State;
using transporttest::RelayTransportFixture;
using transporttest::TestDevice;

namespace {

// A job of a build that `owner` started, registered with the relay host under a minimal hello.
std::shared_ptr<lark::BuildJob> registerBuild(RelayTransport& transport, const TestDevice& owner,
                                              tw::RequestedDeployMode mode) {
  auto job = std::make_shared<lark::BuildJob>(
      lark::BuildRequest{
          .id = tw::Uuid::random(), .projectID = tw::Uuid::random(), .scheme = "App", .configuration = "Debug"},
      "App");
  transport.registerBuild(*job, owner.id(),
                          tw::Hello{.installationID = "I", .model = "iPhone15,2", .osVersion = "17.4"}, mode);
  return job;
}

}  // namespace

// ---- relay URL ----

TEST(RelayTransportURL, RuleOfOneText) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"wss://relay.larkspire.app/v1?x=1", "wss://relay.larkspire.app/v1?x=1"},
      {" \twss://relay.larkspire.app \t", "wss://relay.larkspire.app"},
      {"wss://relay.larkspire.app\n", std::nullopt},  // line breaks are not trimmed
      {"ws://relay.larkspire.app", std::nullopt},
      {"https://relay.larkspire.app", std::nullopt},
      {"WSS://relay.larkspire.app", std::nullopt},  // the scheme must be exactly "wss"
      {"relay.larkspire.app", std::nullopt},
      {"wss:///path", std::nullopt},
      {"wss://relay.example.com/", std::nullopt},  // the unfilled configuration's placeholder
      {"", std::nullopt},
      {"not a url", std::nullopt},
      {"wss://127.0.0.1:8765", "wss://127.0.0.1:8765"},
  };
  for (const auto& c : cases) EXPECT_EQ(RelayTransport::usableRelayURL(c.text), c.expected) << "[" << c.text << "]";
}

TEST_F(RelayTransportFixture, SettingWinsAndAnEmptySettingCountsAsSet) {
  auto o = options();
  o.bundle = lark::Bundle(std::nullopt, {{"TWRelayURL", "wss://bundle.larkspire.app"}});
  make(o);
  EXPECT_EQ(transport->relayURL(), "wss://127.0.0.1:9/");
  defaults.set(lark::defaults_key::relayURL, std::string(""));
  EXPECT_EQ(transport->relayURL(), std::nullopt);
  defaults.remove(lark::defaults_key::relayURL);
  EXPECT_EQ(transport->relayURL(), "wss://bundle.larkspire.app");
}

// ---- start and state ----

TEST_F(RelayTransportFixture, StartWithoutAUsableURLIsNotConfiguredAndDoesNothingElse) {
  defaults.set(lark::defaults_key::relayURL, std::string("ws://127.0.0.1:9"));
  make(options());
  transport->start();
  EXPECT_EQ(transport->state.get(), State::notConfigured());
  EXPECT_EQ(transport->identity(), nullptr);
  EXPECT_FALSE(cloud->ownPeer);
  EXPECT_EQ(transport->taskCount(), 0u);
  // A later start tries again.
  defaults.set(lark::defaults_key::relayURL, std::string("wss://127.0.0.1:9"));
  transport->start();
  EXPECT_EQ(transport->state.get(), State::connecting());
}

TEST_F(RelayTransportFixture, StartHandsTheMacsPeerRecordToICloudAndStartsOnce) {
  makeStarted();
  ASSERT_NE(transport->identity(), nullptr);
  ASSERT_TRUE(cloud->ownPeer);
  EXPECT_EQ(cloud->ownPeer->kind, tw::CKSchema::PeerKind::mac);
  EXPECT_EQ(cloud->ownPeer->name, "Test Mac");
  EXPECT_EQ(cloud->ownPeer->keys, transport->identity()->publicKeys());
  auto connection = transport->connection();
  EXPECT_EQ(transport->taskCount(), 2u);
  transport->start();
  EXPECT_EQ(transport->connection(), connection);
  EXPECT_EQ(transport->taskCount(), 2u);
}

TEST_F(RelayTransportFixture, AKeychainFailureIsShownAndStopsTheStart) {
  auto failing = std::make_shared<platform::MemorySecretStore>();
  failing->failFind = platform::secret_status::collectionLocked;
  auto saved = tw::TWKeychain::stores();
  tw::TWKeychain::useStores({.primary = failing, .legacy = nullptr});
  make(options());
  transport->start();
  tw::TWKeychain::useStores(saved);
  EXPECT_EQ(transport->state->kind(), State::Kind::failed);
  EXPECT_EQ(transport->state->text().rfind(RelayTransport::keyFailurePrefix, 0), 0u) << transport->state->text();
  EXPECT_FALSE(transport->connection());
  EXPECT_FALSE(cloud->ownPeer);
}

TEST_F(RelayTransportFixture, ConnectionStatesMapOntoTheShownState) {
  makeStarted();
  struct Step {
    ConnState reported;
    State shown;
  };
  const std::vector<Step> steps = {
      {ConnState::connected(), State::connected()},
      {ConnState::connecting(), State::connected()},  // a connected state is kept
      {ConnState::failed("Connection lost"), State::failed("Connection lost")},
      {ConnState::connecting(), State::connecting()},
      {ConnState::idle(), State::stopped()},
  };
  for (const auto& step : steps) {
    transport->handleConnectionEvent(step.reported);
    EXPECT_EQ(transport->state.get(), step.shown);
    EXPECT_EQ(transport->connectionState(), step.reported);
  }
}

TEST_F(RelayTransportFixture, PresenceOfAnUnpairedPeerLastsUntilTheNextWatch) {
  makeStarted();
  TestDevice device;
  paired.add(device.paired());
  int notified = 0;
  auto token = transport->onlineDeviceIDs.observe([&](const auto&) { ++notified; });
  transport->handleConnectionEvent(tw::RelayConnection::Presence{.id = "stranger", .online = true});
  transport->handleConnectionEvent(tw::RelayConnection::Presence{.id = device.id(), .online = true});
  EXPECT_EQ(transport->onlineDeviceIDs->size(), 2u);
  transport->watchPairedDevices();
  EXPECT_EQ(transport->onlineDeviceIDs.get(), std::set<std::string>{device.id()});
  EXPECT_EQ(notified, 3);
  transport->handleConnectionEvent(tw::RelayConnection::Presence{.id = device.id(), .online = false});
  EXPECT_TRUE(transport->onlineDeviceIDs->empty());
}

TEST_F(RelayTransportFixture, MalformedPacketsAndStrayNoticesAreDropped) {
  makeStarted();
  deliver({.from = "someone", .data = {}});
  deliver({.from = "someone", .data = {0x7f, 1, 2}});
  TestDevice stranger;
  tw::NotPairedNotice notice(stranger.identity, transport->identity()->id(), std::chrono::system_clock::now());
  deliver({.from = stranger.id(), .data = tw::RelayPacket::notPaired(notice).encoded()});
  spin();
  EXPECT_TRUE(transport->lookups().empty());
  EXPECT_TRUE(cloud->lookedUp.empty());
  EXPECT_TRUE(transport->sessions().empty());
}

// ---- admission ----

TEST_F(RelayTransportFixture, PacketsHeldDuringOneLookupReachTheNewSessionInOrderUpToTwenty) {
  makeStarted();
  TestDevice device;
  device.name = "";
  cloud->records[device.id()] = device.record();
  cloud->holdLookups = true;
  std::vector<tw::Uuid> ids;
  for (int i = 0; i < 25; ++i) {
    ids.push_back(tw::Uuid::random());
    deliver(device.packet(*transport->identity(), tw::TWMessage::listProjects(), ids.back()));
  }
  spin();
  EXPECT_EQ(cloud->lookedUp.size(), 1u);
  ASSERT_EQ(transport->lookups().at(device.id()).size(), RelayTransport::heldPacketsPerLookup);
  cloud->release();
  ASSERT_TRUE(spinUntil([&] { return transport->sessions().contains(device.id()); }));
  auto guard = transport->channel(device.id())->replayGuard();
  EXPECT_EQ(guard->size(), 20u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(guard->contains(ids[i]), i < 20) << i;
  auto stored = paired.device(device.id());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "iPhone");
  EXPECT_TRUE(transport->verified().contains(device.id()));
  // Admitted from iCloud: not checked again in this run.
  EXPECT_TRUE(cloud->fetched.empty());
}

TEST_F(RelayTransportFixture, ARefusedPeerIsToldAtMostOnceASecondAndTriedAgainAfterTheWindow) {
  makeStarted();
  TestDevice stranger;
  deliver(stranger.packet(*transport->identity(), tw::TWMessage::listProjects()));
  ASSERT_TRUE(spinUntil([&] { return transport->unknownUntil().contains(stranger.id()); }));
  const auto refusedAt = wallNow;
  EXPECT_EQ(transport->notPairedSent().at(stranger.id()), refusedAt);
  EXPECT_EQ(transport->unknownUntil().at(stranger.id()), refusedAt + 5s);

  // 1.2 s and 1.7 s later: one notice; 2.9 s later: a second one. No lookup inside the window.
  wallNow = refusedAt + 1200ms;
  deliver(stranger.packet(*transport->identity(), tw::TWMessage::listProjects()));
  EXPECT_EQ(transport->notPairedSent().at(stranger.id()), refusedAt + 1200ms);
  wallNow = refusedAt + 1700ms;
  deliver(stranger.packet(*transport->identity(), tw::TWMessage::listProjects()));
  EXPECT_EQ(transport->notPairedSent().at(stranger.id()), refusedAt + 1200ms);
  wallNow = refusedAt + 2900ms;
  deliver(stranger.packet(*transport->identity(), tw::TWMessage::listProjects()));
  EXPECT_EQ(transport->notPairedSent().at(stranger.id()), refusedAt + 2900ms);
  spin();
  EXPECT_EQ(cloud->lookedUp.size(), 1u);

  wallNow = refusedAt + 6s;
  deliver(stranger.packet(*transport->identity(), tw::TWMessage::listProjects()));
  spin();
  EXPECT_EQ(cloud->lookedUp.size(), 2u);
}

TEST_F(RelayTransportFixture, RefusalAndNoticeMapsStayBoundedAndLookupsAreCapped) {
  auto o = options();
  o.maximumRefusedPeers = 4;
  o.maximumNoticePeers = 4;
  o.maximumConcurrentLookups = 3;
  make(o);
  transport->start();
  spin();
  // Minted identities, refused one after the other.
  for (int i = 0; i < 10; ++i) {
    TestDevice stranger;
    deliver(stranger.packet(*transport->identity(), tw::TWMessage::listProjects()));
    ASSERT_TRUE(spinUntil([&] { return transport->lookups().empty(); }));
    EXPECT_LE(transport->unknownUntil().size(), 4u);
    EXPECT_LE(transport->notPairedSent().size(), 4u);
  }
  // Entries whose window has passed go first.
  wallNow += 10s;
  TestDevice late;
  deliver(late.packet(*transport->identity(), tw::TWMessage::listProjects()));
  ASSERT_TRUE(spinUntil([&] { return transport->lookups().empty(); }));
  EXPECT_EQ(transport->unknownUntil().size(), 1u);
  EXPECT_EQ(transport->notPairedSent().size(), 1u);

  // At most three lookups at once; a fourth peer's packet is dropped.
  cloud->holdLookups = true;
  for (int i = 0; i < 5; ++i) {
    TestDevice stranger;
    deliver(stranger.packet(*transport->identity(), tw::TWMessage::listProjects()));
  }
  spin();
  EXPECT_EQ(transport->lookups().size(), 3u);
  cloud->release();
  ASSERT_TRUE(spinUntil([&] { return transport->lookups().empty(); }));
}

TEST_F(RelayTransportFixture, EveryChannelOfAPeerSharesOneReplayGuardForTheRun) {
  makeStarted();
  TestDevice device;
  paired.add(device.paired());
  cloud->records[device.id()] = device.record();
  auto first = sessionFor(device.id());
  ASSERT_TRUE(first);
  auto firstChannel = transport->channel(device.id());
  ASSERT_TRUE(firstChannel);
  auto id = tw::Uuid::random();
  deliver(device.packet(*transport->identity(), tw::TWMessage::listProjects(), id));
  EXPECT_EQ(firstChannel->replayGuard()->size(), 1u);

  tw::PairKey key(*transport->identity(), device.identity.publicKeys());
  std::shared_ptr<lark::DeviceSession> second;
  onMain(
      [&] { second = transport->openSession(device.paired(), key, *transport->identity(), transport->connection()); });
  EXPECT_NE(second, first);
  EXPECT_EQ(transport->sessions().at(device.id()), second);
  auto secondChannel = transport->channel(device.id());
  EXPECT_NE(secondChannel, firstChannel);
  EXPECT_EQ(secondChannel->replayGuard(), firstChannel->replayGuard());
  // The captured packet played again into the new session finds its id already there.
  EXPECT_TRUE(secondChannel->replayGuard()->contains(id));
}

// ---- verification ----

TEST_F(RelayTransportFixture, APairedDeviceMissingFromICloudIsForgottenWithItsBuilds) {
  makeStarted();
  TestDevice device, other;
  paired.add(device.paired());
  paired.add(other.paired());
  lark::BuildJob job(lark::BuildRequest{.id = tw::Uuid::random(), .projectID = tw::Uuid::random(), .scheme = "App"},
                     "App");
  transport->registerBuild(job, device.id(), tw::Hello{.installationID = "I", .model = "iPhone15,2"},
                           tw::RequestedDeployMode::automatic);
  EXPECT_TRUE(transport->setActivityToken("token", job.id, device.id()));
  transport->handleConnectionEvent(tw::RelayConnection::Presence{.id = device.id(), .online = true});

  ASSERT_TRUE(sessionFor(device.id()));
  ASSERT_TRUE(spinUntil([&] { return !paired.device(device.id()); }));
  EXPECT_FALSE(transport->sessions().contains(device.id()));
  EXPECT_FALSE(transport->buildOwners().contains(job.id));
  EXPECT_FALSE(transport->activityTokens().contains(job.id));
  EXPECT_TRUE(transport->onlineDeviceIDs->empty());
  EXPECT_TRUE(paired.device(other.id()));
}

TEST_F(RelayTransportFixture, AnUnansweredCheckKeepsTheDeviceAndChecksAgainLater) {
  makeStarted();
  TestDevice device;
  paired.add(device.paired());
  cloud->ready = false;
  ASSERT_TRUE(sessionFor(device.id()));
  ASSERT_TRUE(spinUntil([&] { return cloud->fetched.size() == 1 && !transport->verified().contains(device.id()); }));
  EXPECT_TRUE(paired.device(device.id()));
  EXPECT_TRUE(transport->sessions().contains(device.id()));
}

// ---- build events and pushes ----

TEST(RelayTransportPushRules, LiveActivityThrottle) {
  using Clock = RelayTransport::MonotonicClock;
  const auto t0 = Clock::now();
  const auto spacing = std::chrono::nanoseconds(RelayTransport::defaultLiveActivitySpacing);
  const std::pair<tw::BuildPhase, Clock::time_point> pushed{tw::BuildPhase::building, t0};
  struct Case {
    std::optional<std::pair<tw::BuildPhase, Clock::time_point>> last;
    tw::BuildPhase phase;
    Clock::duration after;
    std::optional<int> priority;
  };
  const std::vector<Case> cases = {
      {std::nullopt, tw::BuildPhase::building, 0s, 10},
      {pushed, tw::BuildPhase::linking, 100ms, 10},  // a new phase goes at once
      {pushed, tw::BuildPhase::building, 1s, std::nullopt},
      {pushed, tw::BuildPhase::building, 3999ms, std::nullopt},
      {pushed, tw::BuildPhase::building, 4s, 5},
      {pushed, tw::BuildPhase::building, 9s, 5},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RelayTransport::liveActivityPriority(c.last, c.phase, t0 + c.after, spacing), c.priority)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.after).count();
}

TEST(RelayTransportPushRules, FinishedAlertTexts) {
  auto result = [](tw::BuildPhase phase, std::optional<tw::BuildPhase> errorPhase, std::string summary = "It broke.") {
    tw::BuildResult r;
    r.phase = phase;
    r.success = phase == tw::BuildPhase::succeeded;
    if (errorPhase) r.error = tw::BuildError(*errorPhase, tw::BuildErrorCode::buildFailed, summary);
    return r;
  };
  struct Case {
    tw::BuildResult result;
    std::string title, body;
  };
  const std::vector<Case> cases = {
      {result(tw::BuildPhase::cancelled, std::nullopt), "App was cancelled", "Test Mac"},
      {result(tw::BuildPhase::succeeded, std::nullopt), "App built successfully", "Tap to install it on this device"},
      {result(tw::BuildPhase::failed, tw::BuildPhase::building), "App could not be built", "It broke."},
      {result(tw::BuildPhase::failed, tw::BuildPhase::installing), "App could not be installed", "It broke."},
      {result(tw::BuildPhase::failed, tw::BuildPhase::launching), "App could not be installed", "It broke."},
      {result(tw::BuildPhase::failed, tw::BuildPhase::uploading), "App could not be uploaded", "It broke."},
      {result(tw::BuildPhase::expired, std::nullopt), "App could not be built", "The build failed on Test Mac."},
  };
  for (const auto& c : cases) {
    auto [title, body] = RelayTransport::finishedAlertText("App", c.result, "Test Mac");
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(body, c.body);
  }
}

TEST_F(RelayTransportFixture, PushResultsSetAndClearThePushError) {
  make(options());
  struct Case {
    int status;
    std::optional<std::string> reason;
    std::string label;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {0, "NotConnected", "Live Activity", "Live Activity push failed: NotConnected"},
      {200, std::nullopt, "Live Activity", std::nullopt},
      {410, std::nullopt, "Notification", "Notification push failed: status 410"},
      {0, "Timeout", "Notification", "Notification push failed: Timeout"},
      {200, "ignored", "Notification", std::nullopt},
  };
  for (const auto& c : cases) {
    transport->notePushResult(c.status, c.reason, c.label);
    EXPECT_EQ(transport->pushError.get(), c.error) << c.status;
  }
}

TEST_F(RelayTransportFixture, AnActivityTokenIsKeptOnlyForTheBuildsOwner) {
  makeStarted();
  TestDevice owner, other;
  auto registered = registerBuild(*transport, owner, tw::RequestedDeployMode::remote);
  const auto& job = *registered;
  auto summary = history.summary(job.id);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->submission.requestID, job.id.string());
  EXPECT_EQ(summary->submission.hostID, transport->identity()->id());
  EXPECT_EQ(summary->submission.requestedDeployMode, tw::RequestedDeployMode::remote);
  EXPECT_EQ(summary->submission.deviceModel, "iPhone15,2");

  EXPECT_FALSE(transport->setActivityToken("theirs", job.id, other.id()));
  EXPECT_FALSE(transport->setActivityToken("none", tw::Uuid::random(), owner.id()));
  EXPECT_TRUE(transport->activityTokens().empty());
  EXPECT_TRUE(transport->setActivityToken("mine", job.id, owner.id()));
  EXPECT_EQ(transport->activityTokens().at(job.id), "mine");
}

TEST_F(RelayTransportFixture, AFinishedBuildIsInTheHistoryFileOnceItsEventIsHandled) {
  makeStarted();
  TestDevice owner;
  auto registered = registerBuild(*transport, owner, tw::RequestedDeployMode::local);
  const auto& job = *registered;
  tw::BuildResult r;
  r.buildID = job.id;
  r.success = true;
  r.phase = tw::BuildPhase::succeeded;
  r.deployMode = tw::DeployMode::local;
  transport->handleBuildEvent(lark::BuildEvent::finished(r));

  // What the next run of the application would read.
  lark::BuildHistoryStore reread(lark::BuildHistoryStore::Options{.file = history.fileURL()});
  auto summary = reread.summary(job.id);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->status.phase, tw::BuildPhase::succeeded);
  EXPECT_EQ(summary->status.detail, "Installed");
}

TEST_F(RelayTransportFixture, AFinishedBuildWithoutOwnerOnlyUpdatesTheHistory) {
  makeStarted();
  tw::BuildResult r;
  r.buildID = tw::Uuid::random();
  r.phase = tw::BuildPhase::failed;
  transport->handleBuildEvent(lark::BuildEvent::finished(r));
  spin();
  EXPECT_FALSE(transport->pushError.get());
  EXPECT_TRUE(transport->lastActivityPush().empty());
}

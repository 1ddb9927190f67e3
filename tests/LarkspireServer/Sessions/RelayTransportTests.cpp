// The relay host, its admission of peers and its pushes, with the connection's events handed in
// by the test and, where what the Mac sends matters, a fake relay on the other side of the socket.
#include <cmath>

#include "LarkspireServer/Builds/BuildJob.hpp"
#include "Platform/MemorySecretStore.hpp"
#include "TidewellKit/Relay/TWKeychain.hpp"
#include "tests/LarkspireServer/Sessions/RelayTransportTestSupport.hpp"

using namespace std::chrono_literals;
using lark::BuildPushes;
using lark::PeerAdmission;
using lark::RelayTransport;
using State = lark::RelayTransport::State;
using ConnState = tw::RelayConnection::State;
using transporttest::RelayTransportFixture;
using transporttest::TestDevice;

namespace {

// A job of a build that `owner` started, registered with the relay host under a minimal hello.
std::shared_ptr<lark::BuildJob> registerBuild(RelayTransport& transport, const TestDevice& owner,
                                              tw::RequestedDeployMode mode) {
  // The job is returned by shared pointer so the caller keeps it alive while sending events about
  // it. The build id is random, so two calls for one owner give two separate builds.
  auto job = std::make_shared<lark::BuildJob>(
      lark::BuildRequest{
          .id = tw::Uuid::random(), .projectID = tw::Uuid::random(), .scheme = "App", .configuration = "Debug"},
      "App");
  // The model given in this hello can be read back from the history's submission, and one test
  // below does so.
  transport.registerBuild(*job, owner.id(),
                          tw::Hello{.installationID = "I", .model = "iPhone15,2", .osVersion = "17.4"}, mode);
  return job;
}

// A status of a device build in `phase`.
lark::BuildEvent statusOf(const lark::BuildJob& job, tw::BuildPhase phase) {
  // Only the phase varies, so two statuses of one job differ in nothing but what the Live Activity
  // throttle looks at.
  return lark::BuildEvent::status(tw::BuildStatus{.buildID = job.id, .phase = phase, .detail = "Building"});
}

}  // namespace

// ---- relay URL ----

TEST(RelayTransportURL, RuleOfOneText) {
  // An `expected` of nullopt means the text is refused as a whole. There is no repair of a nearly
  // right URL.
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // An accepted text comes back as it was typed, with port, path and query, apart from the spaces
  // and tabs around it.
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
  // The brackets in the failure message make leading and trailing blanks of the text visible.
  for (const auto& c : cases) EXPECT_EQ(RelayTransport::usableRelayURL(c.text), c.expected) << "[" << c.text << "]";
}

TEST_F(RelayTransportFixture, SettingWinsAndAnEmptySettingCountsAsSet) {
  auto o = options();
  // The bundle's URL is the fallback. The fixture's constructor has already put another URL in the
  // defaults, so both sources are filled at the start.
  o.bundle = lark::Bundle(std::nullopt, {{"TWRelayURL", "wss://bundle.larkspire.app"}});
  make(o);
  EXPECT_EQ(transport->relayURL(), "wss://127.0.0.1:9/");
  // An empty string is still a setting: it hides the bundle's URL and then fails the URL rule, so
  // the result is nothing rather than the fallback. Only removing the key brings the bundle back.
  defaults.set(lark::defaults_key::relayURL, std::string(""));
  EXPECT_EQ(transport->relayURL(), std::nullopt);
  defaults.remove(lark::defaults_key::relayURL);
  EXPECT_EQ(transport->relayURL(), "wss://bundle.larkspire.app");
}

// ---- start and state ----

TEST_F(RelayTransportFixture, StartWithoutAUsableURLIsNotConfiguredAndDoesNothingElse) {
  // Replaces the fixture's usable URL with one whose scheme is refused.
  defaults.set(lark::defaults_key::relayURL, std::string("ws://127.0.0.1:9"));
  make(options());
  transport->start();
  EXPECT_EQ(transport->state.get(), State::notConfigured());
  // The URL is judged before the keys are loaded and before iCloud hears of the Mac, so a refused
  // URL leaves no identity and no Peer record behind.
  EXPECT_EQ(transport->identity(), nullptr);
  EXPECT_FALSE(cloud->ownPeer);
  // No connection, so nothing reads one.
  EXPECT_FALSE(transport->connection());
  // A later start tries again.
  defaults.set(lark::defaults_key::relayURL, std::string("wss://127.0.0.1:9"));
  // The main loop is not run between this call and the check, so the state seen is the one `start`
  // sets by itself, not one reported by the connection.
  transport->start();
  EXPECT_EQ(transport->state.get(), State::connecting());
}

TEST_F(RelayTransportFixture, StartHandsTheMacsPeerRecordToICloudAndStartsOnce) {
  makeConnected();
  ASSERT_NE(transport->identity(), nullptr);
  ASSERT_TRUE(cloud->ownPeer);
  EXPECT_EQ(cloud->ownPeer->kind, tw::CKSchema::PeerKind::mac);
  EXPECT_EQ(cloud->ownPeer->name, "Test Mac");
  EXPECT_EQ(cloud->ownPeer->keys, transport->identity()->publicKeys());
  // The connection's events reach the host (it is connected); a second start makes no second
  // connection and no second login.
  auto connection = transport->connection();
  // The turn of the loop after this call gives a second socket or login time to show up. Without
  // it the counts below could pass too early.
  transport->start();
  spin();
  EXPECT_EQ(transport->connection(), connection);
  // The fake relay counts a socket each time it is asked for one, so this also catches a
  // connection that was made and then thrown away.
  EXPECT_EQ(relay->sockets(), 1u);
  EXPECT_EQ(relay->sent("auth").size(), 1u);
}

TEST_F(RelayTransportFixture, AKeychainFailureIsShownAndStopsTheStart) {
  auto failing = std::make_shared<platform::MemorySecretStore>();
  // Lookups in this store fail with an error, which differs from finding no key: the host must not
  // take it as a first run and go on.
  failing->failFind = platform::secret_status::collectionLocked;
  // The stores are set for the process, not for one transport, so the earlier ones are kept here
  // and put back as soon as `start` has returned.
  auto saved = tw::TWKeychain::stores();
  tw::TWKeychain::useStores({.primary = failing, .legacy = nullptr});
  make(options());
  transport->start();
  tw::TWKeychain::useStores(saved);
  EXPECT_EQ(transport->state->kind(), State::Kind::failed);
  // `rfind` with position 0 tests only for the prefix. What follows it is the store's own text and
  // is left open.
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
  // The order matters, because each step starts from the state the one before left. `connecting`
  // is reported twice: after `connected` it changes nothing, after `failed` it is shown.
  const std::vector<Step> steps = {
      {ConnState::connected(), State::connected()},
      {ConnState::connecting(), State::connected()},  // a connected state is kept
      {ConnState::failed("Connection lost"), State::failed("Connection lost")},
      {ConnState::connecting(), State::connecting()},
      {ConnState::idle(), State::stopped()},
  };
  for (const auto& step : steps) {
    // Called directly and not through `deliver`, so the main loop does not run between steps and
    // the real connection's failing attempts cannot mix in events of their own.
    transport->handleConnectionEvent(step.reported);
    EXPECT_EQ(transport->state.get(), step.shown);
    // The raw connection state follows every report, even where the shown state is kept.
    EXPECT_EQ(transport->connectionState(), step.reported);
  }
}

TEST_F(RelayTransportFixture, PresenceOfAnUnpairedPeerLastsUntilTheNextWatch) {
  makeStarted();
  TestDevice device;
  paired.add(device.paired());
  int notified = 0;
  // The observer counts changes, so the test sees how often listeners are told as well as the
  // final set.
  auto token = transport->onlineDeviceIDs.observe([&](const auto&) { ++notified; });
  transport->handleConnectionEvent(tw::RelayConnection::Presence{.id = "stranger", .online = true});
  transport->handleConnectionEvent(tw::RelayConnection::Presence{.id = device.id(), .online = true});
  EXPECT_EQ(transport->onlineDeviceIDs->size(), 2u);
  // Presence is taken in for any id, paired or not. It is the watch that cuts the set down to the
  // devices in the paired store.
  transport->watchPairedDevices();
  EXPECT_EQ(transport->onlineDeviceIDs.get(), std::set<std::string>{device.id()});
  // Two presences and the watch that drops the stranger make three. Observing does not itself
  // cause a call.
  EXPECT_EQ(notified, 3);
  transport->handleConnectionEvent(tw::RelayConnection::Presence{.id = device.id(), .online = false});
  EXPECT_TRUE(transport->onlineDeviceIDs->empty());
}

TEST_F(RelayTransportFixture, MalformedPacketsAndStrayNoticesAreDropped) {
  makeStarted();
  deliver({.from = "someone", .data = {}});
  deliver({.from = "someone", .data = {0x7f, 1, 2}});
  TestDevice stranger;
  // The notice is well formed, signed by its sender and addressed to this Mac. What makes it stray
  // is that the Mac has no pairing with the sender.
  tw::NotPairedNotice notice(stranger.identity, transport->identity()->id(), std::chrono::system_clock::now());
  deliver({.from = stranger.id(), .data = tw::RelayPacket::notPaired(notice).encoded()});
  spin();
  // No lookup, so nobody is admitted: no device, no session.
  EXPECT_TRUE(cloud->lookedUp.empty());
  EXPECT_TRUE(paired.devices->empty());
  // Asking for a session does not create a pairing: for an id that is not in the paired store the
  // answer is null.
  EXPECT_FALSE(sessionFor(stranger.id()));
}

// ---- admission ----

TEST_F(RelayTransportFixture, PacketsHeldDuringOneLookupReachTheNewSessionInOrderUpToTwenty) {
  makeStarted();
  TestDevice device;
  // The Peer record thus has an empty name, and the stored device must get the fallback name
  // checked near the end.
  device.name = "";
  cloud->records[device.id()] = device.record();
  // With the gate closed, all 25 packets arrive while the first one's lookup is still open.
  cloud->holdLookups = true;
  std::vector<tw::Uuid> ids;
  for (int i = 0; i < 25; ++i) {
    ids.push_back(tw::Uuid::random());
    // The envelope id is chosen here so that the replay guard can later be asked which packets
    // were read.
    deliver(device.packet(*transport->identity(), tw::TWMessage::listProjects(), ids.back()));
  }
  spin();
  // The first packet starts the lookup and the later ones wait behind it, so 25 packets cost one
  // question to iCloud.
  EXPECT_EQ(cloud->lookedUp.size(), 1u);
  cloud->release();
  ASSERT_TRUE(spinUntil([&] { return paired.device(device.id()).has_value(); }));
  auto session = sessionFor(device.id());
  ASSERT_TRUE(session);
  // The session's channel read the held packets: the first twenty, in order.
  auto guard = channelOf(session)->replayGuard();
  // The guard notes the id of each packet read, so its size counts them: ids 0 to 19 are present,
  // and 20 to 24 were dropped on arrival because the hold was full.
  EXPECT_EQ(guard->size(), PeerAdmission::heldPacketsPerLookup);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(guard->contains(ids[i]), i < 20) << i;
  auto stored = paired.device(device.id());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "iPhone");
  // Admitted from iCloud: not checked again in this run, whatever it sends next.
  deliver(device.packet(*transport->identity(), tw::TWMessage::listProjects()));
  spin();
  EXPECT_EQ(sessionFor(device.id()), session);
  // Admission asks through `lookUpDevice` and the check of a paired device through
  // `fetchDevicePeer`. An empty `fetched` therefore means that no check took place.
  EXPECT_TRUE(cloud->fetched.empty());
  // Counted as verified: a session made for it again later in this run asks iCloud nothing.
  transport->forget(device.id());
  paired.add(*stored);
  // The old session went with `forget`, so this call has to make a new one, which is the moment a
  // check would start.
  ASSERT_TRUE(sessionFor(device.id()));
  spin();
  EXPECT_TRUE(cloud->fetched.empty());
}

TEST_F(RelayTransportFixture, ARefusedPeerIsToldAtMostOnceASecondAndTriedAgainAfterTheWindow) {
  makeConnected();
  TestDevice stranger;
  auto send = [&] { deliver(stranger.packet(*transport->identity(), tw::TWMessage::listProjects())); };
  // Waits for at least `count` notices, then runs the loop once more so that a surplus one can
  // arrive, and only then compares exactly. Stopping at the first match would miss a notice too
  // many.
  auto noticesAre = [&](std::size_t count) {
    spinUntil([&] { return relay->noticesTo(stranger.id()) >= count; });
    spin();
    return relay->noticesTo(stranger.id()) == count;
  };
  send();
  EXPECT_TRUE(noticesAre(1));
  // `wallNow` moves only when the test sets it, so this is the exact time of the refusal and all
  // offsets below are counted from it.
  const auto refusedAt = wallNow;
  auto notices = relay->packetsTo(stranger.id());
  ASSERT_EQ(notices.size(), 1u);
  // Signed by the Mac for this peer, dated now.
  notices[0].notice()->verify(transport->identity()->publicKeys(), stranger.id(), refusedAt);
  // A notice carries whole seconds. A time ending in .6 is rounded up to the next second, so the
  // expected value has to be rounded the same way.
  EXPECT_EQ(notices[0].notice()->sentAt,
            std::round(std::chrono::duration<double>(refusedAt.time_since_epoch()).count()));

  // 1.2 s and 1.7 s later: one notice; 2.9 s later: a second one. No lookup inside the window.
  wallNow = refusedAt + 1200ms;
  // 1200 ms have passed since the first notice, more than the second that must lie between two.
  send();
  EXPECT_TRUE(noticesAre(2));
  wallNow = refusedAt + 1700ms;
  // Only 500 ms after the notice at 1.2 s, so the packet is dropped in silence and the count stays
  // at two.
  send();
  EXPECT_TRUE(noticesAre(2));
  wallNow = refusedAt + 2900ms;
  // The spacing runs from the last notice sent, not from the last packet: 2900 - 1200 = 1700 ms,
  // so the peer is told again.
  send();
  EXPECT_TRUE(noticesAre(3));
  // The window lasts five seconds.
  wallNow = refusedAt + 4900ms;
  send();
  EXPECT_TRUE(noticesAre(4));
  // Four notices were sent on the strength of one lookup. Inside the window the remembered refusal
  // answers for iCloud.
  EXPECT_EQ(cloud->lookedUp.size(), 1u);

  // The window runs from the refusal and is not prolonged by the packets and notices in between;
  // otherwise the notice at 4.9 s would still block this lookup.
  wallNow = refusedAt + 6s;
  send();
  spin();
  EXPECT_EQ(cloud->lookedUp.size(), 2u);
}

TEST_F(RelayTransportFixture, RefusalAndNoticeMapsStayBoundedAndLookupsAreCapped) {
  auto o = options();
  // Small limits let a handful of peers fill the maps and the lookup slots.
  o.admission.maximumRefusedPeers = 4;
  o.admission.maximumNoticePeers = 4;
  o.admission.maximumConcurrentLookups = 3;
  makeConnected(o);
  auto send = [&](const TestDevice& peer) {
    deliver(peer.packet(*transport->identity(), tw::TWMessage::listProjects()));
  };
  auto refuse = [&](const TestDevice& peer, std::size_t notices) {
    send(peer);
    // The count is the peer's total so far, so a peer refused for the second time is expected to
    // have two.
    return spinUntil([&] { return relay->noticesTo(peer.id()) == notices; });
  };
  // Minted identities, refused one after the other.
  std::vector<TestDevice> strangers(10);
  for (const auto& stranger : strangers) {
    // Gives each refusal a time of its own, so that it is clear which entry is the oldest when a
    // full map has to drop one.
    wallNow += 1ms;
    ASSERT_TRUE(refuse(stranger, 1));
  }
  ASSERT_EQ(cloud->lookedUp.size(), 10u);
  // Only the last four are remembered, as refused and as told: the seventh is neither looked up
  // again nor told again; the sixth, forgotten, is looked up and told again.
  send(strangers[6]);
  spin();
  EXPECT_EQ(cloud->lookedUp.size(), 10u);
  EXPECT_EQ(relay->noticesTo(strangers[6].id()), 1u);
  // With four places, the peers at index 6 to 9 were left after the loop. Index 5 had been pushed
  // out, so it is treated like a newcomer.
  EXPECT_TRUE(refuse(strangers[5], 2));
  EXPECT_EQ(cloud->lookedUp.size(), 11u);

  // Past the window nobody is remembered; a new refusal is remembered in its place.
  wallNow += 10s;
  TestDevice late;
  ASSERT_TRUE(refuse(late, 1));
  send(late);
  spin();
  // The clock has not moved since this peer was refused, so both the window and the notice spacing
  // hold the second packet back.
  EXPECT_EQ(relay->noticesTo(late.id()), 1u);
  EXPECT_EQ(cloud->lookedUp.size(), 12u);
  EXPECT_TRUE(refuse(strangers[9], 2));
  // Eleven lookups before the clock moved, one for `late` and one for the peer at index 9 make
  // thirteen. That peer was among the remembered ones, but its window is over.
  EXPECT_EQ(cloud->lookedUp.size(), 13u);

  // At most three lookups at once; the other peers' packets are dropped.
  cloud->holdLookups = true;
  std::vector<TestDevice> held(5);
  for (const auto& stranger : held) send(stranger);
  spin();
  // 13 earlier lookups plus the three allowed at once. The fake notes the id before it waits at
  // the gate, so held lookups are counted too.
  EXPECT_EQ(cloud->lookedUp.size(), 16u);
  cloud->release();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(spinUntil([&] { return relay->noticesTo(held[i].id()) == 1; })) << i;
  spin();
  // The last two were never looked up, so they were not refused either and get no notice. They
  // have to send again to be considered.
  for (int i = 3; i < 5; ++i) EXPECT_EQ(relay->noticesTo(held[i].id()), 0u) << i;
}

TEST_F(RelayTransportFixture, EveryChannelOfAPeerSharesOneReplayGuardForTheRun) {
  makeStarted();
  TestDevice device;
  paired.add(device.paired());
  // A device added straight to the paired store is checked against iCloud once it has a session.
  // Without this record it would be forgotten in the middle of the test.
  cloud->records[device.id()] = device.record();
  auto first = sessionFor(device.id());
  ASSERT_TRUE(first);
  auto firstChannel = channelOf(first);
  ASSERT_TRUE(firstChannel);
  auto id = tw::Uuid::random();
  deliver(device.packet(*transport->identity(), tw::TWMessage::listProjects(), id));
  EXPECT_EQ(firstChannel->replayGuard()->size(), 1u);

  // The same pair as in `TestDevice::packet`, seen from the other side: the Mac's own identity
  // with the device's public keys.
  tw::PairKey key(*transport->identity(), device.identity.publicKeys());
  std::shared_ptr<lark::DeviceSession> second;
  // `openSession` makes a new session even though one exists, and the new one takes its place. It
  // runs inside the main loop because the replaced session is stopped there.
  onMain([&] { second = transport->openSession(device.paired(), key); });
  EXPECT_NE(second, first);
  EXPECT_EQ(sessionFor(device.id()), second);
  auto secondChannel = channelOf(second);
  EXPECT_NE(secondChannel, firstChannel);
  // Compares pointers, not contents: the guard belongs to the peer and outlives a single channel.
  // A guard for each channel would start empty and accept old packets again.
  EXPECT_EQ(secondChannel->replayGuard(), firstChannel->replayGuard());
  // The captured packet played again into the new session finds its id already there.
  EXPECT_TRUE(secondChannel->replayGuard()->contains(id));
}

// ---- verification ----

TEST_F(RelayTransportFixture, APairedDeviceMissingFromICloudIsForgottenWithItsBuilds) {
  makeConnected();
  TestDevice device, other;
  paired.add(device.paired());
  paired.add(other.paired());
  // Only `other` gets a record. For `device` iCloud answers that there is none, which is a
  // definite answer and leads to forgetting.
  cloud->records[other.id()] = other.record();
  lark::BuildJob job(lark::BuildRequest{.id = tw::Uuid::random(), .projectID = tw::Uuid::random(), .scheme = "App"},
                     "App");
  transport->registerBuild(job, device.id(), tw::Hello{.installationID = "I", .model = "iPhone15,2"},
                           tw::RequestedDeployMode::automatic);
  EXPECT_TRUE(transport->setActivityToken("token", job.id, device.id()));
  transport->handleConnectionEvent(tw::RelayConnection::Presence{.id = device.id(), .online = true});

  // Making the session starts the check, and it does not wait for the answer: the session is there
  // first and the device disappears a moment later.
  ASSERT_TRUE(sessionFor(device.id()));
  ASSERT_TRUE(spinUntil([&] { return !paired.device(device.id()); }));
  // The session went with the device; the build has no owner any more.
  EXPECT_FALSE(sessionFor(device.id()));
  EXPECT_FALSE(transport->setActivityToken("again", job.id, device.id()));
  // Nor its token: the same build owned by another device pushes to no activity of the first.
  transport->registerBuild(job, other.id(), tw::Hello{.installationID = "J", .model = "iPhone15,2"},
                           tw::RequestedDeployMode::automatic);
  // The first status for the new owner would be pushed at once if a token were still kept with the
  // build.
  transport->handleBuildEvent(statusOf(job, tw::BuildPhase::building));
  spin();
  EXPECT_TRUE(relay->pushesWith("token").empty());
  // The device was reported online above and never offline, so it must have left the set by being
  // forgotten.
  EXPECT_TRUE(transport->onlineDeviceIDs->empty());
  EXPECT_TRUE(paired.device(other.id()));
}

TEST_F(RelayTransportFixture, AnUnansweredCheckKeepsTheDeviceAndChecksAgainLater) {
  makeStarted();
  TestDevice device;
  paired.add(device.paired());
  // The fetch now throws instead of returning nothing. Failing to get an answer must not be
  // mistaken for a missing record, or an iCloud outage would unpair devices.
  cloud->ready = false;
  auto session = sessionFor(device.id());
  ASSERT_TRUE(session);
  // The fake notes the id before it throws, so this counts attempts, not answers.
  ASSERT_TRUE(spinUntil([&] { return cloud->fetched.size() == 1; }));
  EXPECT_TRUE(paired.device(device.id()));
  EXPECT_EQ(sessionFor(device.id()), session);
  // Not counted as verified: the next session made for it asks iCloud again.
  transport->forget(device.id());
  paired.add(device.paired());
  ASSERT_TRUE(sessionFor(device.id()));
  EXPECT_TRUE(spinUntil([&] { return cloud->fetched.size() == 2; }));
}

// ---- build events and pushes ----

TEST(RelayTransportPushRules, LiveActivityThrottle) {
  using Clock = BuildPushes::MonotonicClock;
  // The rule gets its times as arguments and uses only their difference, so the real clock serves
  // as a base without any waiting.
  const auto t0 = Clock::now();
  const auto spacing = std::chrono::nanoseconds(BuildPushes::defaultLiveActivitySpacing);
  const std::pair<tw::BuildPhase, Clock::time_point> pushed{tw::BuildPhase::building, t0};
  struct Case {
    // The phase and time of the last push, or nullopt if none has been sent yet.
    std::optional<std::pair<tw::BuildPhase, Clock::time_point>> last;
    tw::BuildPhase phase;
    Clock::duration after;
    // The push priority, or nullopt when nothing is to be sent.
    std::optional<int> priority;
  };
  // The first push and a change of phase go with priority 10, a repeat in the same phase with 5.
  // The spacing is inclusive: 3999 ms is too early, 4 s is enough.
  const std::vector<Case> cases = {
      {std::nullopt, tw::BuildPhase::building, 0s, 10},
      {pushed, tw::BuildPhase::linking, 100ms, 10},  // a new phase goes at once
      {pushed, tw::BuildPhase::building, 1s, std::nullopt},
      {pushed, tw::BuildPhase::building, 3999ms, std::nullopt},
      {pushed, tw::BuildPhase::building, 4s, 5},
      {pushed, tw::BuildPhase::building, 9s, 5},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildPushes::liveActivityPriority(c.last, c.phase, t0 + c.after, spacing), c.priority)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.after).count();
}

TEST(RelayTransportPushRules, FinishedAlertTexts) {
  auto result = [](tw::BuildPhase phase, std::optional<tw::BuildPhase> errorPhase, std::string summary = "It broke.") {
    tw::BuildResult r;
    r.phase = phase;
    r.success = phase == tw::BuildPhase::succeeded;
    // Without an error phase the result has no error at all, so the alert must find its body
    // elsewhere, as the expired case shows.
    if (errorPhase) r.error = tw::BuildError(*errorPhase, tw::BuildErrorCode::buildFailed, summary);
    return r;
  };
  struct Case {
    tw::BuildResult result;
    std::string title, body;
  };
  // For a failure the title follows the phase of the error, not of the result, and launching
  // counts as installing. With no error it falls back to "could not be built" and the body names
  // the Mac.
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
    auto [title, body] = BuildPushes::finishedAlertText("App", c.result, "Test Mac");
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(body, c.body);
  }
}

TEST_F(RelayTransportFixture, PushResultsSetAndClearThePushError) {
  makeConnected();
  TestDevice owner;
  auto device = owner.paired();
  // Notification pushes use this token from the paired device, while Live Activity pushes use the
  // one set for the build. The two tokens tell the kinds apart in the final counts.
  device.notificationToken = "note";
  paired.add(device);
  cloud->records[owner.id()] = owner.record();
  auto activity = registerBuild(*transport, owner, tw::RequestedDeployMode::local);
  ASSERT_TRUE(transport->setActivityToken("live", activity->id, owner.id()));
  // A Live Activity push is a status in a new phase; a notification push a failed build.
  const std::vector<tw::BuildPhase> phases = {tw::BuildPhase::building, tw::BuildPhase::linking};
  // Counts pushes of both kinds and also picks the phase. The two Live Activity rows come first,
  // at 0 and 1, so they get building and linking. `monoNow` stands still here, so a later row that
  // repeated the last phase would be throttled and never sent.
  std::size_t pushed = 0;
  auto push = [&](const std::string& label) {
    if (label == "Live Activity") {
      transport->handleBuildEvent(statusOf(*activity, phases[pushed % phases.size()]));
    } else {
      // Each failure is a new build without an activity token, so its finished event leads to one
      // notification push and no Live Activity push.
      auto failing = registerBuild(*transport, owner, tw::RequestedDeployMode::local);
      tw::BuildResult r;
      r.buildID = failing->id;
      r.phase = tw::BuildPhase::failed;
      transport->handleBuildEvent(lark::BuildEvent::finished(r));
    }
    ++pushed;
  };
  struct Case {
    int status;
    std::optional<std::string> reason;
    std::string label;
    std::optional<std::string> error;
  };
  // A failed push shows the reason if there is one and the status otherwise. Status 200 clears the
  // error even when a reason comes with it.
  const std::vector<Case> cases = {
      {0, "NotConnected", "Live Activity", "Live Activity push failed: NotConnected"},
      {200, std::nullopt, "Live Activity", std::nullopt},
      {410, std::nullopt, "Notification", "Notification push failed: status 410"},
      {0, "Timeout", "Notification", "Notification push failed: Timeout"},
      {200, "ignored", "Notification", std::nullopt},
  };
  for (const auto& c : cases) {
    // Must come before the push, because the fake relay reads its answer at the moment the frame
    // is sent.
    relay->answerPushesWith({.status = c.status, .reason = c.reason});
    push(c.label);
    EXPECT_TRUE(spinUntil([&] { return relay->sent("push").size() == pushed; })) << c.status;
    EXPECT_TRUE(spinUntil([&] { return transport->pushError().get() == c.error; })) << c.status;
  }
  EXPECT_EQ(relay->pushesWith("live").size(), 2u);
  EXPECT_EQ(relay->pushesWith("note").size(), 3u);
}

TEST_F(RelayTransportFixture, AnActivityTokenIsKeptOnlyForTheBuildsOwner) {
  makeConnected();
  TestDevice owner, other;
  paired.add(owner.paired());
  cloud->records[owner.id()] = owner.record();
  auto registered = registerBuild(*transport, owner, tw::RequestedDeployMode::remote);
  const auto& job = *registered;
  // Registration alone creates the history entry; no event has been handled yet.
  auto summary = history.summary(job.id);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->submission.requestID, job.id.string());
  EXPECT_EQ(summary->submission.hostID, transport->identity()->id());
  EXPECT_EQ(summary->submission.requestedDeployMode, tw::RequestedDeployMode::remote);
  EXPECT_EQ(summary->submission.deviceModel, "iPhone15,2");

  EXPECT_FALSE(transport->setActivityToken("theirs", job.id, other.id()));
  // The owner is right but the build is unknown, so there is nothing to attach the token to.
  EXPECT_FALSE(transport->setActivityToken("none", tw::Uuid::random(), owner.id()));
  // No token kept: the build's next status pushes nothing.
  transport->handleBuildEvent(statusOf(job, tw::BuildPhase::building));
  spin();
  EXPECT_TRUE(relay->sent("push").empty());
  EXPECT_TRUE(transport->setActivityToken("mine", job.id, owner.id()));
  transport->handleBuildEvent(statusOf(job, tw::BuildPhase::linking));
  ASSERT_TRUE(spinUntil([&] { return relay->sent("push").size() == 1; }));
  EXPECT_EQ(relay->pushesWith("mine").size(), 1u);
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
  // The file is read again right after this call with no turn of the main loop in between, so the
  // history has to be written before the call returns.
  transport->handleBuildEvent(lark::BuildEvent::finished(r));

  // What the next run of the application would read.
  lark::BuildHistoryStore reread(lark::BuildHistoryStore::Options{.file = history.fileURL()});
  auto summary = reread.summary(job.id);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->status.phase, tw::BuildPhase::succeeded);
  // The result set up above has no such text; the host derives it for a build that succeeded with
  // a local deployment.
  EXPECT_EQ(summary->status.detail, "Installed");
}

TEST_F(RelayTransportFixture, AFinishedBuildWithoutOwnerOnlyUpdatesTheHistory) {
  makeConnected();
  tw::BuildResult r;
  // This id was never registered, so the host knows no owner and no device to push to, even though
  // a failure is otherwise a reason for a notification.
  r.buildID = tw::Uuid::random();
  r.phase = tw::BuildPhase::failed;
  transport->handleBuildEvent(lark::BuildEvent::finished(r));
  spin();
  // Having nobody to tell is not a failed push, so no error may be shown.
  EXPECT_FALSE(transport->pushError().get());
  EXPECT_TRUE(relay->sent("push").empty());
}

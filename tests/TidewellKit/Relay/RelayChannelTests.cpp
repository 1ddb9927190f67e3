// The relay channel over a relay connection whose socket is played by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <variant>

#include "TidewellKit/Relay/RelayChannel.hpp"
#include "TidewellKit/Relay/SealedEnvelope.hpp"
#include "TidewellKit/Support/Base64.hpp"
#include "TidewellKit/Support/WithTimeout.hpp"
#include "tests/TidewellKit/Relay/ChannelEventText.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/Waiting.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Json = nlohmann::json;
using tw::RelayChannel;
using tw::RelayConnection;
using tw::TWChannelEvent;
using tw::TWEnvelope;
using tw::TWMessage;
using State = RelayConnection::State;

using larktest::eventually;
using larktest::TimedOut;

namespace {

// A relay socket that logs every client in and records what the client writes.
class LoopbackSocket : public tw::WebSocketTask {
 public:
  // Opens the login as the relay does: the challenge goes into the inbox, the connection reads it
  // through receive() and answers with an auth frame, and send() replies to that with authOK.
  void resume() override { deliver({{"type", "challenge"}, {"nonce", "nonce-1"}}); }

  // Once cancel() has finished the inbox, a waiting or later read throws, which is how the
  // connection learns that the socket is gone.
  tw::Task<tw::WebSocketMessage> receive() override {
    auto next = inbox.next();
    auto item = co_await std::move(next);
    if (!item) throw tw::WebSocketError("closed");
    co_return *item;
  }

  // Keeps only frames of type "send", so the login does not disturb tests that count frames. The
  // frame is stored before the completion runs, so whoever is told of the success can already find
  // it in sendFrames(). The lock is released by then, so a completion may call back into this
  // socket without a deadlock.
  void send(std::string text, std::function<void(std::exception_ptr)> completion) override {
    auto frame = Json::parse(text);
    {
      std::lock_guard lock(mutex);
      if (frame.value("type", "") == "send") sent.push_back(frame);
    }
    if (completion) completion(nullptr);
    if (frame.value("type", "") == "auth") deliver({{"type", "authOK"}});
  }

  // Answers at once, so the ping timeout cannot end a connection in the middle of a test.
  void sendPing(std::function<void(std::exception_ptr)> handler) override { handler(nullptr); }
  void cancel(std::uint16_t) override { inbox.finish(); }

  void deliver(const Json& frame) { inbox.yield(tw::WebSocketMessage{tw::WebSocketMessage::Kind::text, frame.dump()}); }

  // Returns a copy made under the lock, because the test thread reads while the connection writes
  // from the pool.
  std::vector<Json> sendFrames() {
    std::lock_guard lock(mutex);
    return sent;
  }

  tw::AsyncStream<tw::WebSocketMessage> inbox;
  std::mutex mutex;
  std::vector<Json> sent;
};

class LoopbackSession : public tw::WebSocketSession {
 public:
  std::shared_ptr<tw::WebSocketTask> webSocketTask(const std::string&, std::size_t, tw::Strand) override {
    // Each connection attempt gets a new socket and this pointer follows the latest. It is null
    // until the first attempt, so tests call connect() before they use it.
    socket = std::make_shared<LoopbackSocket>();
    return socket;
  }
  std::shared_ptr<LoopbackSocket> socket;
};

// Each call draws a new id, so two envelopes never look like a replay of each other unless a test
// sends the same one again.
TWEnvelope envelope(TWMessage message = TWMessage::listProjects(), std::optional<tw::Uuid> replyTo = {}) {
  return TWEnvelope{.id = tw::Uuid::random(), .replyTo = replyTo, .message = std::move(message)};
}

using larktest::describe;

// Plays the Mac's end with a real connection over the loopback socket. Channels work on the pool,
// while the test thread pulls their events through `io`. The tests hand packets and connection
// states to the channel themselves, so what it sees, and in which order, is decided by the test
// alone.
class RelayChannelTest : public ::testing::Test {
 protected:
  RelayChannelTest() {
    connection = RelayConnection::create(pool.get_executor(), "ws://relay.test/socket", mac, session,
                                         tw::RelayConnectionTimings{.loginTimeout = 1s, .firstRetryWait = 20ms});
  }
  ~RelayChannelTest() override {
    // The order matters: the outbox task of a channel ends when the channel is dropped, and
    // pool.join() returns only when no work is left. Joining before the channels and the
    // connection have ended could wait forever.
    channels.clear();
    run(connection->stop());
    pool.join();
  }

  template <class T>
  T run(tw::Task<T> task, std::chrono::milliseconds limit = 5s) {
    return larktest::runAsync(io, std::move(task), limit);
  }

  void connect() { run(connection->waitUntilConnected(2s)); }

  std::shared_ptr<RelayChannel> make(bool closesOnDisconnect = false, RelayChannel::Options options = {}) {
    // Gives the channel the test's clock unless the caller brought one. The channel is also kept
    // in `channels`, so a test that wants it destroyed has to clear that list as well as its own
    // pointer.
    if (!options.now) options.now = [this] { return now(); };
    auto channel =
        std::make_shared<RelayChannel>(connection, mac, device.publicKeys(), tw::PairKey(mac, device.publicKeys()),
                                       closesOnDisconnect, pool.get_executor(), std::move(options));
    channels.push_back(channel);
    return channel;
  }

  // Real time does not move this clock, so a packet made 300 s ago is exactly 300 s old when the
  // channel judges it, and tests can probe the edges of the window.
  tw::Date now() const { return clock + std::chrono::milliseconds(offsetMillis.load()); }

  // The next event within `limit`, as text; "end" when the stream ended, "" when nothing came.
  std::string next(const std::shared_ptr<RelayChannel>& channel, std::chrono::milliseconds limit = 1s) {
    auto wait = [](tw::AsyncStream<TWChannelEvent> s, std::chrono::milliseconds l) -> tw::Task<std::string> {
      try {
        auto event = co_await tw::withTimeout(l, s.next(), [] { return TimedOut(); });
        co_return event ? describe(*event) : std::string("end");
      } catch (const TimedOut&) {
        co_return std::string();
      }
    };
    // The outer limit is 2 s longer than the inner one, so silence ends as an empty string from
    // the coroutine and not as a failure of the run: with 1 s inside, the outer limit is 3 s.
    return run(wait(channel->events(), limit), limit + 2s);
  }
  // Collects events until the channel has been silent for `quiet` or its stream has ended.
  // Expecting an empty list therefore costs the whole quiet time, and an event that comes later
  // than that would turn up in the next drain.
  std::vector<std::string> drain(const std::shared_ptr<RelayChannel>& channel, std::chrono::milliseconds quiet = 50ms) {
    std::vector<std::string> seen;
    for (;;) {
      auto e = next(channel, quiet);
      if (e.empty()) break;
      seen.push_back(e);
      if (e == "end") break;
    }
    return seen;
  }
  // Takes exactly one event. One of another kind is used up and gives nullopt, as does the end of
  // the stream; unlike in next(), a timeout is not turned into a value here.
  std::optional<TWEnvelope> nextMessage(const std::shared_ptr<RelayChannel>& channel) {
    auto wait = [](tw::AsyncStream<TWChannelEvent> s) -> tw::Task<std::optional<TWChannelEvent>> {
      co_return co_await tw::withTimeout(1s, s.next(), [] { return TimedOut(); });
    };
    auto event = run(wait(channel->events()));
    if (!event || !event->get<TWChannelEvent::Message>()) return std::nullopt;
    return event->get<TWChannelEvent::Message>()->envelope;
  }

  // A packet from the device to the Mac, sealed at `sentAt`.
  tw::RelayPacket fromDevice(const TWEnvelope& e, tw::Date sentAt) const {
    return tw::RelayPacket::sealed(tw::SealedEnvelope::seal(e, deviceKey(), device.id(), mac.id(), sentAt));
  }
  tw::RelayPacket fromDevice(const TWEnvelope& e) const { return fromDevice(e, now()); }
  // A packet whose plaintext is exactly `plain`.
  tw::RelayPacket rawFromDevice(const tw::Bytes& plain) const {
    // Skips the envelope encoder, so a test can seal contents that no proper envelope would have,
    // such as an unknown type or a missing id.
    return tw::RelayPacket::sealed(deviceKey().seal(plain, device.id(), mac.id()));
  }
  // Builds the plaintext that stands inside a sealed box: the time in milliseconds as 8 bytes,
  // highest first, then the JSON. The fixed clock gives 1750000000000, which is 00 00 01 97 74 20
  // DC 00. With empty JSON only these 8 bytes remain, and the channel calls that too short.
  tw::Bytes stamped(const std::string& json) const {
    auto millis = static_cast<std::uint64_t>(tw::secondsSince1970(now()) * 1000);
    tw::Bytes plain;
    for (int shift = 56; shift >= 0; shift -= 8) plain.push_back(static_cast<std::uint8_t>(millis >> shift));
    plain.insert(plain.end(), json.begin(), json.end());
    return plain;
  }
  tw::PairKey deviceKey() const { return tw::PairKey(device, mac.publicKeys()); }

  asio::thread_pool pool{2};
  asio::io_context io;
  std::shared_ptr<LoopbackSession> session = std::make_shared<LoopbackSession>();
  tw::RelayIdentity mac;
  tw::RelayIdentity device;
  std::shared_ptr<RelayConnection> connection;
  std::vector<std::shared_ptr<RelayChannel>> channels;
  const tw::Date clock = tw::dateFromSecondsSince1970(1'750'000'000);
  std::atomic<long> offsetMillis{0};
};

// ---- reachability ----

struct Step {
  enum class Op { start, cancel, state } op;
  // Read only when `op` is Op::state; the other steps leave the default.
  State state = State::idle();
};
Step start() { return {Step::Op::start}; }
Step cancel() { return {Step::Op::cancel}; }
Step report(State s) { return {Step::Op::state, std::move(s)}; }

struct ReachabilityCase {
  const char* name;
  bool closesOnDisconnect;
  std::vector<Step> steps;
  std::vector<std::string> events;
};

// Ready needs both a start and a connected link, whichever comes last, and is not repeated while
// the link stays up. A failure is reported only when it takes the link down, so "B" after "A" is
// silent. With closesOnDisconnect, leaving the connected state closes a started channel, while
// before the start it merely updates what is known: connected, failed, start, connected gives a
// single "ready" and no close.
TEST_F(RelayChannelTest, ReportsReachabilityAsItsStateTableSays) {
  const std::string lost = "closed: The connection was lost.";
  const std::vector<ReachabilityCase> cases = {
      {"start on a link that is up", false, {report(State::connected()), start()}, {"ready"}},
      {"start twice", false, {report(State::connected()), start(), start()}, {"ready"}},
      {"start on a link that is down, then up",
       false,
       {start(), report(State::connecting()), report(State::connected())},
       {"ready"}},
      {"connected twice in a row", false, {start(), report(State::connected()), report(State::connected())}, {"ready"}},
      {"only the first of two failures",
       false,
       {start(), report(State::connected()), report(State::failed("A")), report(State::failed("B"))},
       {"ready", "waiting: A"}},
      {"failure, reconnection, ready again",
       false,
       {start(), report(State::connected()), report(State::failed("Connection lost")), report(State::connecting()),
        report(State::connected())},
       {"ready", "waiting: Connection lost", "ready"}},
      {"loss to idle or connecting is silent",
       false,
       {start(), report(State::connected()), report(State::idle()), report(State::connected()),
        report(State::connecting())},
       {"ready", "ready"}},
      {"changes before start only update reachability",
       true,
       {report(State::connected()), report(State::failed("A")), start(), report(State::connected())},
       {"ready"}},
      {"loss closes a started channel",
       true,
       {start(), report(State::connected()), report(State::connecting()), report(State::connected())},
       {"ready", lost, "end"}},
      {"loss to failed closes too",
       true,
       {report(State::connected()), start(), report(State::failed("A"))},
       {"ready", lost, "end"}},
      {"loss to idle closes too",
       true,
       {report(State::connected()), start(), report(State::idle())},
       {"ready", lost, "end"}},
      {"cancel twice", false, {start(), cancel(), cancel()}, {"closed: -", "end"}},
      {"nothing after the close",
       false,
       {report(State::connected()), cancel(), start(), report(State::failed("A")), report(State::connected())},
       {"closed: -", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = make(c.closesOnDisconnect);
    for (const auto& step : c.steps) {
      switch (step.op) {
        case Step::Op::start: channel->start(); break;
        case Step::Op::cancel: channel->cancel(); break;
        case Step::Op::state: channel->connectionStateChanged(step.state); break;
      }
    }
    // The steps have all run before the first event is read, so the stream has to hold events
    // until someone asks for them.
    EXPECT_EQ(drain(channel), c.events);
  }
}

// ---- incoming ----

TEST_F(RelayChannelTest, AcceptsAFreshEnvelopeOnceAndRefusesItsReplay) {
  auto channel = make();
  auto sent =
      envelope(TWMessage::hello(tw::Hello{
                   .installationID = "install-1", .model = "iPhone17,1", .osVersion = "26.0", .appVersion = "1.0"}),
               tw::Uuid::random());
  auto packet = fromDevice(sent);
  channel->receive(packet);
  EXPECT_EQ(nextMessage(channel), sent);
  // The clock has not moved, so the packet is still fresh and only the remembered id can refuse
  // it.
  channel->receive(packet);
  EXPECT_EQ(drain(channel), std::vector<std::string>{"invalid -: The message was already received."});
}

TEST_F(RelayChannelTest, TurnsEveryBadPacketIntoOneInvalidMessage) {
  auto unknownID = tw::Uuid::random();
  auto malformedID = tw::Uuid::random();
  const std::string stale = "invalid -: The message is too old or from the future (check the clocks).";
  struct Case {
    const char* name;
    std::function<tw::RelayPacket()> packet;
    std::string event;
  };
  const std::vector<Case> cases = {
      {"299 s old is still fresh", [&] { return fromDevice(envelope(), now() - 299s); }, "message"},
      {"299 s ahead is still fresh", [&] { return fromDevice(envelope(), now() + 299s); }, "message"},
      {"300 s old", [&] { return fromDevice(envelope(), now() - 300s); }, stale},
      {"300 s ahead", [&] { return fromDevice(envelope(), now() + 300s); }, stale},
      {"a sender clock before 1970", [&] { return fromDevice(envelope(), tw::dateFromSecondsSince1970(-5)); }, stale},
      {"a timestamp and nothing else", [&] { return rawFromDevice(stamped("")); },
       "invalid -: Invalid message: too short"},
      {"sealed by this side itself",
       [&] {
         // Both ends derive the same key, so the key itself would fit. The box fails because it
         // was sealed from Mac to device and the channel opens only what goes from device to Mac.
         tw::PairKey own(mac, device.publicKeys());
         return tw::RelayPacket::sealed(tw::SealedEnvelope::seal(envelope(), own, mac.id(), device.id(), now()));
       },
       "invalid -: The message could not be decrypted."},
      {"an empty box", [&] { return tw::RelayPacket::sealed({}); }, "invalid -: The message could not be decrypted."},
      {"an unknown type",
       [&] {
         return rawFromDevice(stamped(R"({"id":")" + unknownID.string() + R"(","type":"teleport","payload":{}})"));
       },
       "invalid " + unknownID.string() + ": Unknown message type \u201Cteleport\u201D."},
      {"a payload that does not decode",
       [&] {
         return rawFromDevice(stamped(R"({"id":")" + malformedID.string() + R"(","type":"hello","payload":{}})"));
       },
       "invalid " + malformedID.string() + ": Malformed message: "},
      {"no readable id", [&] { return rawFromDevice(stamped(R"({"type":"ok"})")); }, "invalid -: Malformed message: "},
  };
  // One channel serves every case, so each bad packet must also leave it able to judge the next
  // one.
  auto channel = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    channel->receive(c.packet());
    auto events = drain(channel);
    ASSERT_EQ(events.size(), 1u);
    // Compares only the beginning, since the rest can be a random id or the decoder's own wording:
    // "message" matches "message listProjects " and any id.
    EXPECT_EQ(events[0].substr(0, c.event.size()), c.event);
  }
}

TEST_F(RelayChannelTest, APacketRefusedAsStaleLeavesTheReplayGuardUnchanged) {
  auto channel = make();
  auto e = envelope();
  channel->receive(fromDevice(e, now() - 400s));
  EXPECT_EQ(drain(channel).size(), 1u);
  EXPECT_FALSE(channel->replayGuard()->contains(e.id));
  // The same id again, this time with a current timestamp. Had the packet that was 400 s old been
  // remembered, this one would be refused as a replay.
  channel->receive(fromDevice(e));
  EXPECT_EQ(nextMessage(channel), e);
}

TEST_F(RelayChannelTest, AChannelMadeAgainForThePeerKeepsRefusingWhatTheFirstAccepted) {
  auto first = make();
  auto packet = fromDevice(envelope());
  first->receive(packet);
  ASSERT_TRUE(nextMessage(first));
  first->cancel();
  first.reset();
  // `make` left a second pointer in this list, so the first channel and its guard live on until it
  // is cleared.
  channels.clear();

  auto again = make();
  // Without the peer's guard, a new channel starts with an empty memory and accepts the replay:
  // that is why the owner hands every channel of a peer the same guard.
  again->receive(packet);
  EXPECT_TRUE(nextMessage(again));

  auto guard = std::make_shared<tw::SharedReplayGuard>();
  auto one = make(false, {.replayGuard = guard});
  // The assignment inside the call keeps the packet, so the second channel can be given the very
  // same bytes.
  one->receive(packet = fromDevice(envelope()));
  ASSERT_TRUE(nextMessage(one));
  one.reset();
  channels.clear();
  auto two = make(false, {.replayGuard = guard});
  EXPECT_EQ(two->replayGuard(), guard);
  two->receive(packet);
  EXPECT_EQ(drain(two), std::vector<std::string>{"invalid -: The message was already received."});
}

TEST_F(RelayChannelTest, ReportsOnlyNoticesThatVerify) {
  tw::RelayIdentity stranger;
  struct Case {
    const char* name;
    std::function<tw::NotPairedNotice()> notice;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"signed by the peer for this side", [&] { return tw::NotPairedNotice(device, mac.id(), now()); }, {"notPaired"}},
      {"signed by someone else", [&] { return tw::NotPairedNotice(stranger, mac.id(), now()); }, {}},
      {"made for another recipient", [&] { return tw::NotPairedNotice(device, stranger.id(), now()); }, {}},
      {"300 s old", [&] { return tw::NotPairedNotice(device, mac.id(), now() - 300s); }, {}},
      {"a damaged signature",
       [&] {
         auto n = tw::NotPairedNotice(device, mac.id(), now());
         n.signature[0] ^= 1;
         return n;
       },
       {}},
  };
  auto channel = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    channel->receive(tw::RelayPacket::notPaired(c.notice()));
    // A notice that does not verify leaves no event at all, unlike a bad sealed packet, which is
    // reported as invalid.
    EXPECT_EQ(drain(channel), c.events);
  }
}

TEST_F(RelayChannelTest, ReportsUndeliverableForRefsThatAreUuids) {
  auto channel = make();
  auto id = tw::Uuid::random();
  auto lower = id.string();
  // A ref is read as a UUID whatever its case, and the event prints it in the usual form again.
  // The two refs after it are no UUIDs and are passed over in silence.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  channel->undeliverable(lower);
  channel->undeliverable("push-1");
  channel->undeliverable("");
  EXPECT_EQ(drain(channel), std::vector<std::string>{"undeliverable " + id.string()});
}

// ---- outgoing ----

TEST_F(RelayChannelTest, SealsAndSendsEnvelopesInOrderEvenBeforeStart) {
  connect();
  auto channel = make();
  std::vector<TWEnvelope> sent;
  // Envelopes with an odd index answer another one and the rest do not, so both forms go through
  // sealing.
  for (int i = 0; i < 5; ++i)
    sent.push_back(envelope(TWMessage::listProjects(), i % 2 ? std::optional(tw::Uuid::random()) : std::nullopt));
  for (const auto& e : sent) channel->send(e);
  // send() only queues and the outbox works on the pool, so the frames have to be waited for.
  ASSERT_TRUE(eventually([&] { return session->socket->sendFrames().size() == sent.size(); }));

  auto frames = session->socket->sendFrames();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i]["to"], device.id());
    // The ref is the envelope's id in text form, which is what lets undeliverable() name the
    // envelope when the relay hands a ref back.
    EXPECT_EQ(frames[i]["ref"], sent[i].id.string());
    auto data = tw::base64::decode(frames[i]["data"].get<std::string>());
    ASSERT_TRUE(data);
    auto packet = tw::RelayPacket::decode(*data);
    ASSERT_EQ(packet.kind(), tw::RelayPacket::Kind::sealed);
    auto opened = tw::SealedEnvelope::open(*packet.sealedBox(), deviceKey(), mac.id(), device.id(), now());
    EXPECT_EQ(opened.envelope, sent[i]);
    // The timestamp travels in whole milliseconds, so finer digits cannot be compared.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(opened.sentAt.time_since_epoch()),
              std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()));
  }
  EXPECT_EQ(drain(channel), std::vector<std::string>{});
}

TEST_F(RelayChannelTest, ReportsEveryEnvelopeAsUndeliverableWhileTheConnectionIsDown) {
  auto channel = make();
  auto a = envelope(), b = envelope();
  channel->send(a);
  channel->send(b);
  // An envelope that does not encode (a progress that is not finite) is undeliverable too.
  tw::BuildStatusUpdate update;
  update.buildID = tw::Uuid::random();
  update.progress = std::numeric_limits<double>::quiet_NaN();
  auto c = envelope(TWMessage::buildStatus(update));
  EXPECT_EQ(next(channel), "undeliverable " + a.id.string());
  EXPECT_EQ(next(channel), "undeliverable " + b.id.string());
  // The link is up before the third envelope is sent, so its failure can come only from the
  // encoding and not from the missing connection.
  connect();
  channel->send(c);
  EXPECT_EQ(drain(channel, 200ms), std::vector<std::string>{"undeliverable " + c.id.string()});
}

TEST_F(RelayChannelTest, SendsWhatWasQueuedBeforeTheCloseAndNothingAfter) {
  connect();
  auto channel = make();
  auto before = envelope();
  channel->send(before);
  // Closing stops new envelopes but does not empty the queue, so the one sent before still has to
  // reach the socket.
  channel->cancel();
  channel->send(envelope());
  ASSERT_TRUE(eventually([&] { return !session->socket->sendFrames().empty(); }));
  // Leaves time for a wrongly sent second frame to arrive; without the pause the count could be
  // taken too early and pass by luck.
  std::this_thread::sleep_for(50ms);
  auto frames = session->socket->sendFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["ref"], before.id.string());
  // The envelope sent after the close is dropped without an undeliverable event, since nothing may
  // follow the close.
  EXPECT_EQ(drain(channel), (std::vector<std::string>{"closed: -", "end"}));
}

TEST_F(RelayChannelTest, DroppingTheChannelEndsItsOutboxAndItsEvents) {
  // Counts the owners of the connection before the channel exists, so that a return to this number
  // shows that the channel and its outbox task have both let go.
  auto baseline = connection.use_count();
  auto channel = make();
  channels.clear();
  // This handle to the stream outlives the channel, so the test can still see the stream end.
  auto events = channel->events();
  EXPECT_GT(connection.use_count(), baseline);
  std::weak_ptr<RelayChannel> weak = channel;
  channel.reset();
  // The outbox task must not own the channel, or dropping the last outside pointer would leave
  // both alive.
  EXPECT_TRUE(weak.expired());
  // The outbox task let go of the connection, so it has ended.
  EXPECT_TRUE(eventually([&] { return connection.use_count() == baseline; }));
  // The stream is passed as a parameter and not captured, because a coroutine keeps its parameters
  // in its own frame while the captures would go away with the temporary lambda.
  auto ended = run([](tw::AsyncStream<TWChannelEvent> s) -> tw::Task<bool> { co_return !(co_await s.next()); }(events));
  EXPECT_TRUE(ended);
}

}  // namespace

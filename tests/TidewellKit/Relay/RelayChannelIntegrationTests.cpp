// The device protocol end to end: a client on the device's relay channel talks through the
// development relay to the Mac's relay channel, which a small responder serves.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <mutex>

#include "tests/support/RelayProcess.hpp"
#include "TidewellKit/Protocol/TWClient.hpp"
#include "TidewellKit/Relay/RelayChannel.hpp"
#include "TidewellKit/Relay/SealedEnvelope.hpp"
#include "TidewellKit/Support/WithTimeout.hpp"
#include "tests/TidewellKit/Relay/ChannelEventText.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/Waiting.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tw::RelayChannel;
using tw::RelayConnection;
using tw::TWChannelEvent;
using tw::TWClient;
using tw::TWMessage;

using larktest::TimedOut;

namespace {

// Routes one connection's events to the channel it serves at the moment, as the Mac's relay host
// does, and keeps every packet that came from the peer (as a relay could).
class Router : public std::enable_shared_from_this<Router> {
 public:
  static std::shared_ptr<Router> make(std::shared_ptr<RelayConnection> connection, std::string peerID,
                                      tw::Executor executor) {
    auto router = std::shared_ptr<Router>(new Router(std::move(connection), std::move(peerID), executor));
    asio::co_spawn(router->strand_, loop(router), asio::detached);
    return router;
  }

  // Serves `channel` from now on and reports the connection's state to it at once.
  tw::Task<void> serve(std::shared_ptr<RelayChannel> channel) {
    auto self = shared_from_this();
    auto fn = [self, channel]() -> tw::Task<void> {
      self->channel_ = channel;
      auto reading = self->connection_->state();
      auto state = co_await std::move(reading);
      channel->connectionStateChanged(state);
    };
    co_await asio::co_spawn(strand_, std::move(fn), asio::use_awaitable);
  }

  // The peer's presence reports, once the connection watches it.
  tw::AsyncStream<bool> peerPresence;

  // Ends the routing (its loop holds the router until then).
  void stop() { connection_->events().cancel(); }

  std::vector<tw::Bytes> packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
  }

 private:
  Router(std::shared_ptr<RelayConnection> connection, std::string peerID, tw::Executor executor)
      : connection_(std::move(connection)), peerID_(std::move(peerID)), strand_(asio::make_strand(executor)) {}

  static tw::Task<void> loop(std::shared_ptr<Router> self) {
    auto events = self->connection_->events();
    for (;;) {
      auto next = events.next();
      auto event = co_await std::move(next);
      if (!event) co_return;
      self->route(*event);
    }
  }

  void route(const RelayConnection::Event& event) {
    if (const auto* state = std::get_if<RelayConnection::State>(&event)) {
      if (channel_) channel_->connectionStateChanged(*state);
    } else if (const auto* message = std::get_if<RelayConnection::Message>(&event)) {
      if (message->from != peerID_) return;
      {
        std::lock_guard lock(mutex_);
        packets_.push_back(message->data);
      }
      try {
        auto packet = tw::RelayPacket::decode(message->data);
        if (channel_) channel_->receive(packet);
      } catch (...) {
        // Not a packet: dropped.
      }
    } else if (const auto* undeliverable = std::get_if<RelayConnection::Undeliverable>(&event)) {
      if (undeliverable->to == peerID_ && channel_) channel_->undeliverable(undeliverable->ref);
    } else if (const auto* presence = std::get_if<RelayConnection::Presence>(&event)) {
      if (presence->id == peerID_) peerPresence.yield(presence->online);
    }
  }

  const std::shared_ptr<RelayConnection> connection_;
  const std::string peerID_;
  tw::Strand strand_;
  std::shared_ptr<RelayChannel> channel_;  // touched on the strand only
  mutable std::mutex mutex_;
  std::vector<tw::Bytes> packets_;
};

// The Mac's side of the conversation, as small as the test needs: answers hello and listProjects
// on its channel and logs every event of the channel as text.
class Responder {
 public:
  static std::shared_ptr<Responder> serve(std::shared_ptr<RelayChannel> channel, tw::HelloAck ack,
                                          tw::ProjectList projects, tw::Executor executor) {
    auto responder = std::make_shared<Responder>();
    asio::co_spawn(executor, loop(responder, channel, std::move(ack), std::move(projects)), asio::detached);
    channel->start();
    return responder;
  }

  // The next logged event, "end" when the channel's events ended, "" when nothing came in time.
  std::string next(asio::io_context& io, std::chrono::milliseconds limit = larktest::kWaitLimit) {
    auto wait = [](tw::AsyncStream<std::string> s, std::chrono::milliseconds l) -> tw::Task<std::string> {
      try {
        auto line = co_await tw::withTimeout(l, s.next(), [] { return TimedOut(); });
        co_return line ? *line : std::string("end");
      } catch (const TimedOut&) {
        co_return std::string();
      }
    };
    return larktest::runAsync(io, wait(log, limit), limit + 2s);
  }

  tw::AsyncStream<std::string> log;
  std::atomic<int> answered{0};
  std::atomic<bool> holdProjects{false};  // leaves listProjects unanswered

 private:
  static tw::Task<void> loop(std::shared_ptr<Responder> self, std::shared_ptr<RelayChannel> channel, tw::HelloAck ack,
                             tw::ProjectList projects) {
    auto events = channel->events();
    for (;;) {
      auto next = events.next();
      auto event = co_await std::move(next);
      if (!event) break;
      if (const auto* m = event->get<TWChannelEvent::Message>()) {
        const auto kind = m->envelope.message.kind();
        if (kind == TWMessage::Kind::hello) {
          channel->send(TWMessage::helloAck(ack), m->envelope.id);
          ++self->answered;
        } else if (kind == TWMessage::Kind::listProjects && !self->holdProjects) {
          channel->send(TWMessage::projects(projects), m->envelope.id);
          ++self->answered;
        }
      }
      self->log.yield(larktest::describe(*event));
    }
    self->log.finish();
  }
};

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class RelayChannelIntegration : public ::testing::Test {
 protected:
  RelayChannelIntegration() {
    macConnection = RelayConnection::create(pool.get_executor(), relay.url(), mac, tw::makeWebSocketSession(), timings);
    deviceConnection =
        RelayConnection::create(pool.get_executor(), relay.url(), device, tw::makeWebSocketSession(), timings);
    macRouter = Router::make(macConnection, device.id(), pool.get_executor());
    deviceRouter = Router::make(deviceConnection, mac.id(), pool.get_executor());
  }

  ~RelayChannelIntegration() override {
    for (auto& c : clients) c->disconnect();
    for (auto& c : channels) c->cancel();
    macRouter->stop();
    deviceRouter->stop();
    run(macConnection->stop());
    run(deviceConnection->stop());
    clients.clear();
    channels.clear();
    pool.join();
  }

  template <class T>
  T run(tw::Task<T> task, std::chrono::milliseconds limit = 10s) {
    return larktest::runAsync(io, std::move(task), limit);
  }

  // Both channels are made and routed before the connections start, so each channel sees the
  // connection's states in order.
  void setUp() {
    serveMac();
    deviceChannel = makeDeviceChannel();
    run(deviceRouter->serve(deviceChannel));
    client = makeClient(deviceChannel);
    run(macConnection->waitUntilConnected(3s));
    run(deviceConnection->waitUntilConnected(3s));
  }

  // A Mac channel for the device with the device's replay guard, served by a new responder.
  void serveMac() {
    macChannel = std::make_shared<RelayChannel>(macConnection, mac, device.publicKeys(),
                                                tw::PairKey(mac, device.publicKeys()), false, pool.get_executor(),
                                                RelayChannel::Options{.replayGuard = deviceReplayGuard});
    channels.push_back(macChannel);
    run(macRouter->serve(macChannel));
    responder = Responder::serve(macChannel, helloAck(), projects(), pool.get_executor());
  }

  std::shared_ptr<RelayChannel> makeDeviceChannel(RelayChannel::Clock clock = {}) {
    auto channel = std::make_shared<RelayChannel>(deviceConnection, device, mac.publicKeys(),
                                                  tw::PairKey(device, mac.publicKeys()), true, pool.get_executor(),
                                                  RelayChannel::Options{.now = std::move(clock)});
    channels.push_back(channel);
    return channel;
  }

  std::shared_ptr<TWClient> makeClient(std::shared_ptr<RelayChannel> channel) {
    TWClient::Timeouts t{.listProjects = 3s};
    auto c = TWClient::create(std::move(channel), pool.get_executor(), t);
    clients.push_back(c);
    return c;
  }

  tw::Hello hello() const {
    return tw::Hello{.installationID = "5B0C2D0E-7E0B-4C55-9C39-2A1F0E6A8D11",
                     .model = "iPhone17,1",
                     .osVersion = "26.0",
                     .appVersion = "1.0",
                     .deviceName = "Test iPhone"};
  }
  tw::HelloAck helloAck() const {
    return tw::HelloAck{.hostID = mac.id(), .hostName = "Studio Mac", .serverVersion = "1.0"};
  }
  tw::ProjectList projects() const {
    return tw::ProjectList{
        .projects = {tw::ProjectInfo{
            .id = projectID, .name = "Tidepool", .schemes = {"Tidepool"}, .configurations = {"Debug", "Release"}}},
        .updatedAt = tw::dateFromSecondsSince1970(1'750'000'000)};
  }

  // The device's client says hello and lists the projects; the Mac's log shows both.
  void talk() {
    EXPECT_EQ(run(client->connect(hello(), 3s)), helloAck());
    EXPECT_EQ(run(client->listProjects()), projects());
    EXPECT_EQ(responder->next(io), "ready");
    EXPECT_PRED2(startsWith, responder->next(io), "message hello ");
    EXPECT_PRED2(startsWith, responder->next(io), "message listProjects ");
  }

  // A packet from the device that carries exactly `json` after a current timestamp.
  tw::Bytes rawPacketFromDevice(const std::string& json) const {
    auto millis = static_cast<std::uint64_t>(tw::secondsSince1970(std::chrono::system_clock::now()) * 1000);
    tw::Bytes plain;
    for (int shift = 56; shift >= 0; shift -= 8) plain.push_back(static_cast<std::uint8_t>(millis >> shift));
    plain.insert(plain.end(), json.begin(), json.end());
    tw::PairKey key(device, mac.publicKeys());
    return tw::RelayPacket::sealed(key.seal(plain, device.id(), mac.id())).encoded();
  }

  // Waits for the client to close: its stream of updates ends.
  bool clientClosed(const std::shared_ptr<TWClient>& c) {
    auto wait = [](tw::AsyncStream<TWMessage> updates) -> tw::Task<bool> {
      try {
        for (;;) {
          auto update = co_await tw::withTimeout(2s, updates.next(), [] { return TimedOut(); });
          if (!update) co_return true;
        }
      } catch (const TimedOut&) {
        co_return false;
      }
    };
    return run(wait(c->updates()));
  }

  // A listProjects that the Mac holds unanswered; its failure text arrives in the result later.
  std::shared_ptr<std::optional<std::string>> pendingListProjects(const std::shared_ptr<TWClient>& c) {
    responder->holdProjects = true;
    auto result = std::make_shared<std::optional<std::string>>();
    asio::co_spawn(io, failureOf(c), [result](std::exception_ptr, std::string text) { *result = std::move(text); });
    EXPECT_PRED2(startsWith, responder->next(io), "message listProjects ");
    return result;
  }
  static tw::Task<std::string> failureOf(std::shared_ptr<TWClient> c) {
    try {
      co_await c->listProjects();
    } catch (const std::exception& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no failure");
  }
  std::string outcome(const std::shared_ptr<std::optional<std::string>>& result) {
    auto wait = [](std::shared_ptr<std::optional<std::string>> r) -> tw::Task<std::string> {
      while (!*r) co_await tw::sleepFor(5ms);
      co_return **r;
    };
    return run(wait(result));
  }

  relay::RelayProcess relay;
  asio::thread_pool pool{4};
  asio::io_context io;
  tw::RelayConnectionTimings timings{.loginTimeout = 1s,
                                     .firstRetryWait = 20ms,
                                     .longestRetryWait = 100ms,
                                     .keepAliveInterval = 10s,
                                     .pingTimeout = 5s,
                                     .pushTimeout = 2s};
  tw::RelayIdentity mac, device;
  const tw::Uuid projectID = tw::Uuid::random();
  // The Mac keeps one replay memory per device, for every channel it makes for that device.
  std::shared_ptr<tw::SharedReplayGuard> deviceReplayGuard = std::make_shared<tw::SharedReplayGuard>();
  std::shared_ptr<RelayConnection> macConnection, deviceConnection;
  std::shared_ptr<Router> macRouter, deviceRouter;
  std::shared_ptr<RelayChannel> macChannel, deviceChannel;
  std::shared_ptr<Responder> responder;
  std::shared_ptr<TWClient> client;
  std::vector<std::shared_ptr<TWClient>> clients;
  std::vector<std::shared_ptr<RelayChannel>> channels;
};

}  // namespace

TEST_F(RelayChannelIntegration, HelloAndItsAnswerThenARequestAndItsReply) {
  setUp();
  talk();
  EXPECT_EQ(responder->answered, 2);
}

TEST_F(RelayChannelIntegration, AnEnvelopeForAPeerThatIsGoneComesBackUndeliverable) {
  setUp();
  talk();
  run(macConnection->watch({device.id()}));
  run(deviceConnection->stop());
  // Once the relay has said the device left, it answers for it.
  auto offline = [](tw::AsyncStream<bool> presence) -> tw::Task<bool> {
    for (;;) {
      auto online = co_await tw::withTimeout(2s, presence.next(), [] { return TimedOut(); });
      if (!online || !*online) co_return true;
    }
  };
  ASSERT_TRUE(run(offline(macRouter->peerPresence)));
  auto id = macChannel->send(TWMessage::ok(), std::nullopt);
  EXPECT_EQ(responder->next(io), "undeliverable " + id.string());
}

TEST_F(RelayChannelIntegration, TheSameSealedPacketDeliveredTwiceIsRefused) {
  setUp();
  talk();
  auto packets = macRouter->packets();
  ASSERT_EQ(packets.size(), 2u);
  run(deviceConnection->send(mac.id(), "again", packets.back()));
  EXPECT_EQ(responder->next(io), "invalid -: The message was already received.");
  EXPECT_EQ(responder->answered, 2);
}

TEST_F(RelayChannelIntegration, APacketFromAClockFiveMinutesOffIsRefused) {
  setUp();
  EXPECT_EQ(responder->next(io), "ready");
  // Behind by exactly the window (the transit only adds to it), and just over it ahead.
  for (auto skew : {-300s, 301s}) {
    SCOPED_TRACE(skew.count());
    auto skewed = makeDeviceChannel([skew] { return std::chrono::system_clock::now() + skew; });
    run(deviceRouter->serve(skewed));
    skewed->send(TWMessage::listProjects(), std::nullopt);
    EXPECT_EQ(responder->next(io), "invalid -: The message is too old or from the future (check the clocks).");
  }
  EXPECT_EQ(responder->answered, 0);
}

TEST_F(RelayChannelIntegration, AnEnvelopeOfUnknownTypeIsReportedWithItsID) {
  setUp();
  talk();
  auto id = tw::Uuid::random();
  auto packet = rawPacketFromDevice(R"({"id":")" + id.string() + R"(","type":"teleport","payload":{}})");
  run(deviceConnection->send(mac.id(), id.string(), packet));
  EXPECT_EQ(responder->next(io), "invalid " + id.string() + ": Unknown message type \u201Cteleport\u201D.");
  // The channel carries on.
  EXPECT_EQ(run(client->listProjects()), projects());
}

TEST_F(RelayChannelIntegration, AVerifiedNotPairedNoticeEndsTheClientAndAForgedOneDoesNot) {
  setUp();
  talk();
  tw::RelayIdentity stranger;
  auto forged =
      tw::RelayPacket::notPaired(tw::NotPairedNotice(stranger, device.id(), std::chrono::system_clock::now()));
  run(macConnection->send(device.id(), "notice-1", forged.encoded()));
  EXPECT_EQ(run(client->listProjects()), projects());

  auto notice = tw::RelayPacket::notPaired(tw::NotPairedNotice(mac, device.id(), std::chrono::system_clock::now()));
  auto pending = pendingListProjects(client);
  run(macConnection->send(device.id(), "notice-2", notice.encoded()));
  EXPECT_PRED2(startsWith, outcome(pending), "This Mac does not know this device.");
  EXPECT_TRUE(clientClosed(client));
}

TEST_F(RelayChannelIntegration, TheRelayRestartingUnderLiveChannels) {
  setUp();
  talk();
  auto pending = pendingListProjects(client);
  relay.restart();

  // The Mac's channel waits and comes back by itself.
  EXPECT_EQ(responder->next(io), "waiting: Connection lost");
  EXPECT_EQ(responder->next(io), "ready");
  // The device's channel closes on the loss, and its client with it.
  EXPECT_EQ(outcome(pending), "Connection closed: The connection was lost.");
  EXPECT_TRUE(clientClosed(client));
  responder->holdProjects = false;

  // A new channel and client on the device talk to the same Mac channel again.
  deviceChannel = makeDeviceChannel();
  run(deviceRouter->serve(deviceChannel));
  auto again = makeClient(deviceChannel);
  EXPECT_EQ(run(again->connect(hello(), 3s)), helloAck());
  EXPECT_EQ(run(again->listProjects()), projects());
  EXPECT_EQ(responder->answered, 4);
}

TEST_F(RelayChannelIntegration, AChannelMadeAgainForTheSamePeerRefusesAReplay) {
  setUp();
  talk();
  auto captured = macRouter->packets();
  ASSERT_EQ(captured.size(), 2u);

  // The Mac ends the device's session and opens a new one with a new channel.
  macChannel->cancel();
  EXPECT_EQ(responder->next(io), "closed: -");
  serveMac();
  EXPECT_EQ(responder->next(io), "ready");

  for (const auto& packet : captured) run(deviceConnection->send(mac.id(), "replay", packet));
  EXPECT_EQ(responder->next(io), "invalid -: The message was already received.");
  EXPECT_EQ(responder->next(io), "invalid -: The message was already received.");
  EXPECT_EQ(responder->answered, 0);

  // Fresh requests still get through to the new channel.
  EXPECT_EQ(run(client->listProjects()), projects());
  EXPECT_EQ(responder->answered, 1);
}

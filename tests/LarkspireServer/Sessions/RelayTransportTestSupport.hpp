#pragma once
// The relay host with real stores in a temporary folder and an iCloud of the test's own.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <variant>

#include "LarkspireServer/Builds/BuildHistoryStore.hpp"
#include "LarkspireServer/Builds/BuildLogStore.hpp"
#include "LarkspireServer/Builds/BuildService.hpp"
#include "LarkspireServer/Catalog/DeviceMappingStore.hpp"
#include "LarkspireServer/Catalog/DeviceResolver.hpp"
#include "LarkspireServer/Catalog/DeviceStore.hpp"
#include "LarkspireServer/Catalog/ProjectStore.hpp"
#include "LarkspireServer/Host/UserDefaults.hpp"
#include "LarkspireServer/Sessions/PairedDeviceStore.hpp"
#include "LarkspireServer/Sessions/RelayCloud.hpp"
#include "LarkspireServer/Sessions/RelayTransport.hpp"
#include "Platform/DefaultSecretStore.hpp"
#include "TidewellKit/Relay/SealedEnvelope.hpp"
#include "TidewellKit/Relay/TWKeychain.hpp"
#include "TidewellKit/Support/AsyncStream.hpp"
#include "TidewellKit/Support/Base64.hpp"
#include "tests/support/TestSupport.hpp"

namespace transporttest {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// iCloud as the relay host sees it: Peer records by id, a switch for "not ready", and a gate that
// holds every lookup until the test opens it.
class FakeRelayCloud : public lark::RelayCloud {
 public:
  explicit FakeRelayCloud(asio::io_context& io) : gate_(std::make_shared<asio::steady_timer>(io)) {
    gate_->expires_at(asio::steady_timer::time_point::max());
  }

  void setOwnPeer(tw::PeerRecord record) override { ownPeer = std::move(record); }

  tw::Task<std::optional<tw::PeerRecord>> lookUpDevice(std::string deviceID) override {
    lookedUp.push_back(deviceID);
    if (holdLookups) {
      auto gate = gate_;
      co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!ready) co_return std::nullopt;
    co_return find(deviceID);
  }

  tw::Task<std::optional<tw::PeerRecord>> fetchDevicePeer(std::string deviceID) override {
    fetched.push_back(deviceID);
    if (!ready) throw std::runtime_error("iCloud is not ready on the Mac.");
    co_return find(deviceID);
  }

  bool cloudDeployAvailable() const override { return true; }
  tw::Task<void> deleteArtifacts(tw::Uuid) override { co_return; }

  // Lets every held lookup go on.
  void release() {
    holdLookups = false;
    gate_->cancel();
  }

  std::map<std::string, tw::PeerRecord> records;
  bool ready = true;
  bool holdLookups = false;
  std::vector<std::string> lookedUp;
  std::vector<std::string> fetched;
  std::optional<tw::PeerRecord> ownPeer;

 private:
  std::optional<tw::PeerRecord> find(const std::string& id) const {
    auto it = records.find(id);
    if (it == records.end()) return std::nullopt;
    return it->second;
  }
  std::shared_ptr<asio::steady_timer> gate_;
};

// The relay server as the Mac's connection meets it, without a network: every login is accepted,
// every push is answered with `answer`, and what the Mac sends is kept for the test to read.
class FakeRelay : public tw::WebSocketSession {
 public:
  using Json = nlohmann::json;
  struct PushAnswer {
    int status = 200;
    std::optional<std::string> reason;
  };

  std::shared_ptr<tw::WebSocketTask> webSocketTask(const std::string&, std::size_t, tw::Strand) override {
    auto socket = std::make_shared<Socket>(*this);
    std::lock_guard lock(mutex_);
    ++sockets_;
    return socket;
  }

  // How the next pushes are answered.
  void answerPushesWith(PushAnswer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::size_t sockets() const {
    std::lock_guard lock(mutex_);
    return sockets_;
  }
  // The frames of one type the Mac has sent, in order.
  std::vector<Json> sent(const std::string& type) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& frame : frames_)
      if (frame.value("type", "") == type) out.push_back(frame);
    return out;
  }
  // The relay packets the Mac has sent to one peer, in order.
  std::vector<tw::RelayPacket> packetsTo(const std::string& peer) const {
    std::vector<tw::RelayPacket> out;
    for (const auto& frame : sent("send")) {
      if (frame.value("to", "") != peer) continue;
      auto data = tw::base64::decode(frame.value("data", ""));
      if (data) out.push_back(tw::RelayPacket::decode(*data));
    }
    return out;
  }
  std::size_t noticesTo(const std::string& peer) const {
    std::size_t count = 0;
    for (const auto& packet : packetsTo(peer))
      if (packet.notice()) ++count;
    return count;
  }
  // The pushes sent with this token.
  std::vector<Json> pushesWith(const std::string& token) const {
    std::vector<Json> out;
    for (const auto& frame : sent("push"))
      if (frame.value("token", "") == token) out.push_back(frame);
    return out;
  }

 private:
  class Socket : public tw::WebSocketTask {
   public:
    explicit Socket(FakeRelay& relay) : relay_(relay) {}
    void resume() override { deliver({{"type", "challenge"}, {"nonce", "nonce"}}); }
    tw::Task<tw::WebSocketMessage> receive() override {
      auto next = inbox_.next();
      auto item = co_await std::move(next);
      if (!item) throw tw::WebSocketError("closed");
      if (auto* error = std::get_if<std::exception_ptr>(&*item)) std::rethrow_exception(*error);
      co_return std::get<tw::WebSocketMessage>(*item);
    }
    void send(std::string text, std::function<void(std::exception_ptr)> completion) override {
      auto frame = Json::parse(text);
      PushAnswer answer;
      {
        std::lock_guard lock(relay_.mutex_);
        relay_.frames_.push_back(frame);
        answer = relay_.answer_;
      }
      if (completion) completion(nullptr);
      const auto type = frame.value("type", "");
      if (type == "auth") deliver({{"type", "authOK"}});
      if (type == "push") {
        Json result{{"type", "pushResult"}, {"ref", frame.value("ref", "")}, {"status", answer.status}};
        if (answer.reason) result["reason"] = *answer.reason;
        deliver(result);
      }
    }
    void sendPing(std::function<void(std::exception_ptr)> pong) override { pong(nullptr); }
    void cancel(std::uint16_t) override {
      inbox_.yield(std::make_exception_ptr(tw::WebSocketError("The connection was cancelled.")));
    }

   private:
    void deliver(const Json& frame) {
      inbox_.yield(tw::WebSocketMessage{tw::WebSocketMessage::Kind::text, frame.dump()});
    }
    FakeRelay& relay_;
    tw::AsyncStream<std::variant<tw::WebSocketMessage, std::exception_ptr>> inbox_;
  };

  mutable std::mutex mutex_;
  std::size_t sockets_ = 0;
  std::vector<Json> frames_;
  PushAnswer answer_;
};

// A device: its identity and the packets it would send the Mac.
struct TestDevice {
  tw::RelayIdentity identity;
  std::string name = "Test iPhone";

  std::string id() const { return identity.id(); }
  tw::PeerRecord record() const { return tw::PeerRecord(identity.publicKeys(), tw::CKSchema::PeerKind::device, name); }
  lark::PairedDevice paired() const {
    return lark::PairedDevice{
        .keys = identity.publicKeys(), .name = name, .pairedAt = std::chrono::system_clock::now()};
  }
  // A sealed packet of `message` to the Mac, as the relay hands it over.
  tw::RelayConnection::Message packet(const tw::RelayIdentity& mac, tw::TWMessage message,
                                      tw::Uuid id = tw::Uuid::random()) const {
    tw::PairKey key(identity, mac.publicKeys());
    tw::TWEnvelope envelope{.id = id, .replyTo = std::nullopt, .message = std::move(message)};
    auto box = tw::SealedEnvelope::seal(envelope, key, identity.id(), mac.id(), std::chrono::system_clock::now());
    return {.from = identity.id(), .data = tw::RelayPacket::sealed(std::move(box)).encoded()};
  }
};

class RelayTransportFixture : public ::testing::Test {
 protected:
  RelayTransportFixture()
      : dir(larktest::makeTempDir("relay-transport")),
        defaults(dir / "defaults.json"),
        projects(io.get_executor(), pool.get_executor(),
                 lark::ProjectStore::Options{.file = dir / "projects.json", .iconsFolder = dir / "Icons"}),
        logs(dir / "Logs"),
        builds(io.get_executor(), pool.get_executor(), projects, logs,
               lark::BuildService::Options{.statsFile = dir / "build-stats.json", .workFolder = dir / "Work"}),
        deviceStore(lark::DeviceStore::ListDevices(
            []() -> tw::Task<std::vector<tw::DeviceInfo>> { co_return std::vector<tw::DeviceInfo>{}; })),
        mappings(dir / "device-mappings.json"),
        resolver(deviceStore, mappings),
        history(lark::BuildHistoryStore::Options{.file = dir / "build-history.json"}),
        paired(lark::PairedDeviceStore::Options{.file = dir / "paired-devices.json"}),
        cloud(std::make_shared<FakeRelayCloud>(io)) {
    // The process's keys in files of the test's home, as the composition root chooses them.
    tw::TWKeychain::useStores(platform::makeDefaultSecretStore());
    // A relay that is not there: the connection fails its attempts; nothing in these tests needs it.
    defaults.set(lark::defaults_key::relayURL, std::string("wss://127.0.0.1:9/"));
  }

  ~RelayTransportFixture() override {
    onMain([&] { transport.reset(); });
    spin(std::chrono::milliseconds(20));
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  lark::RelayTransport::Options options() {
    lark::RelayTransport::Options o;
    o.defaults = &defaults;
    o.keychainService = "test.relay-identity";
    o.computerName = [] { return std::string("Test Mac"); };
    o.now = [this] { return wallNow; };
    o.monotonicNow = [this] { return monoNow; };
    o.connectionTimings.firstRetryWait = std::chrono::seconds(5);
    return o;
  }

  void make(lark::RelayTransport::Options o) {
    transport = lark::RelayTransport::create(io.get_executor(), pool.get_executor(), builds, projects, resolver, cloud,
                                             history, paired, std::move(o));
  }
  void makeStarted() {
    make(options());
    transport->start();
    spin();
  }
  // Started against the fake relay, and logged in.
  void makeConnected(lark::RelayTransport::Options o) {
    o.webSocketSession = relay;
    make(std::move(o));
    transport->start();
    ASSERT_TRUE(spinUntil([&] { return transport->state.get() == lark::RelayTransport::State::connected(); }));
  }
  void makeConnected() { makeConnected(options()); }

  // Runs the main loop for a moment.
  void spin(std::chrono::milliseconds d = std::chrono::milliseconds(20)) {
    io.restart();
    try {
      io.run_for(d);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the main loop threw: " << e.what();
    }
  }
  // Runs the main loop until `condition` holds (or two seconds have passed).
  bool spinUntil(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!condition() && std::chrono::steady_clock::now() < deadline) spin(std::chrono::milliseconds(5));
    return condition();
  }

  // As the connection-event task hands it over, inside the main loop.
  void deliver(const tw::RelayConnection::Message& message) {
    onMain([&] { transport->handleConnectionEvent(message); });
  }
  std::shared_ptr<lark::DeviceSession> sessionFor(const std::string& id) {
    std::shared_ptr<lark::DeviceSession> found;
    onMain([&] { found = transport->session(id); });
    return found;
  }
  // The relay channel a session reads.
  static std::shared_ptr<tw::RelayChannel> channelOf(const std::shared_ptr<lark::DeviceSession>& session) {
    return session ? std::dynamic_pointer_cast<tw::RelayChannel>(session->channel()) : nullptr;
  }

  // Runs `work` inside the main loop, as the application's calls are made (a session stopped
  // there finishes its cancellation before the call returns).
  void onMain(const std::function<void()>& work) {
    bool done = false;
    asio::post(io, [&] {
      work();
      done = true;
    });
    spinUntil([&] { return done; });
  }

  asio::io_context io;
  asio::thread_pool pool{2};
  fs::path dir;
  lark::UserDefaults defaults;
  lark::ProjectStore projects;
  lark::BuildLogStore logs;
  lark::BuildService builds;
  lark::DeviceStore deviceStore;
  lark::DeviceMappingStore mappings;
  lark::DeviceResolver resolver;
  lark::BuildHistoryStore history;
  lark::PairedDeviceStore paired;
  std::shared_ptr<FakeRelayCloud> cloud;
  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
  tw::Date wallNow = std::chrono::system_clock::now();
  lark::RelayTransport::MonotonicClock::time_point monoNow = lark::RelayTransport::MonotonicClock::now();
  std::shared_ptr<lark::RelayTransport> transport;
};

}  // namespace transporttest

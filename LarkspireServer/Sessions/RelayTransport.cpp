#include "LarkspireServer/Sessions/RelayTransport.hpp"

#include <BuildConfig.hpp>
#include <boost/url/parse.hpp>

#include "LarkspireServer/Builds/BuildService.hpp"
#include "LarkspireServer/Catalog/ProjectStore.hpp"
#include "LarkspireServer/Host/Logger.hpp"
#include "LarkspireServer/Host/UserDefaults.hpp"
#include "LarkspireServer/Sessions/PairedDeviceStore.hpp"
#include "Platform/ComputerName.hpp"
#include "TidewellKit/Support/Types.hpp"
#include "TidewellKit/Support/UrlPort.hpp"

namespace lark {

namespace {

// A host reads the bundle it is given, else the running application's; its sessions answer a hello
// with that bundle's version unless told otherwise.
RelayTransport::Options withBundle(RelayTransport::Options options) {
  if (!options.bundle) options.bundle = Bundle::main();
  if (!options.sessionOptions.serverVersion)
    options.sessionOptions.serverVersion = [version = appVersionString(options.bundle->info())] { return version; };
  return options;
}

// The one WebSocket session of the process.
std::shared_ptr<tw::WebSocketSession> sharedWebSocketSession() {
  static std::shared_ptr<tw::WebSocketSession> shared = tw::makeWebSocketSession();
  return shared;
}

}  // namespace

std::shared_ptr<RelayTransport> RelayTransport::create(boost::asio::io_context::executor_type mainLoop,
                                                       tw::Executor background, BuildService& builds,
                                                       ProjectStore& projects, DeviceResolver& resolver,
                                                       std::shared_ptr<RelayCloud> cloud, BuildHistoryStore& history,
                                                       PairedDeviceStore& devices) {
  return create(mainLoop, std::move(background), builds, projects, resolver, std::move(cloud), history, devices,
                Options{});
}

std::shared_ptr<RelayTransport> RelayTransport::create(boost::asio::io_context::executor_type mainLoop,
                                                       tw::Executor background, BuildService& builds,
                                                       ProjectStore& projects, DeviceResolver& resolver,
                                                       std::shared_ptr<RelayCloud> cloud, BuildHistoryStore& history,
                                                       PairedDeviceStore& devices, Options options) {
  return std::shared_ptr<RelayTransport>(new RelayTransport(mainLoop, std::move(background), builds, projects, resolver,
                                                            std::move(cloud), history, devices, std::move(options)));
}

RelayTransport::RelayTransport(boost::asio::io_context::executor_type mainLoop, tw::Executor background,
                               BuildService& builds, ProjectStore& projects, DeviceResolver& resolver,
                               std::shared_ptr<RelayCloud> cloud, BuildHistoryStore& history,
                               PairedDeviceStore& devices, Options options)
    : main_(mainLoop),
      background_(std::move(background)),
      options_(withBundle(std::move(options))),
      devices_(devices),
      builds_(builds),
      projects_(projects),
      resolver_(resolver),
      cloud_(std::move(cloud)),
      history_(history) {}

RelayTransport::~RelayTransport() {
  if (connectionEvents_) connectionEvents_->cancel();
  if (buildEvents_) buildEvents_->cancel();
  for (auto& [id, session] : sessions_) session->stop();
  // The host lives as long as the application; at its end the connection says goodbye.
  if (auto connection = connection_) {
    auto stop = [connection]() -> tw::Task<void> {
      auto stopping = connection->stop();
      co_await std::move(stopping);
    };
    boost::asio::co_spawn(background_, std::move(stop), boost::asio::detached);
  }
}

tw::Date RelayTransport::now() const { return options_.now ? options_.now() : std::chrono::system_clock::now(); }

RelayTransport::MonotonicClock::time_point RelayTransport::monotonicNow() const {
  return options_.monotonicNow ? options_.monotonicNow() : MonotonicClock::now();
}

std::string RelayTransport::macName() const {
  return options_.computerName ? options_.computerName() : platform::computerName();
}

std::optional<std::string> RelayTransport::usableRelayURL(const std::string& text) {
  auto parsed = boost::urls::parse_uri(tw::trimSpacesAndTabs(text));
  if (!parsed || !tw::hasUsablePort(*parsed)) return std::nullopt;
  if (!parsed->has_scheme() || parsed->scheme() != "wss") return std::nullopt;
  auto host = parsed->encoded_host();
  if (host.empty() || host == placeholderRelayHost) return std::nullopt;
  return std::string(parsed->buffer());
}

std::optional<std::string> RelayTransport::relayURL() const {
  auto& defaults = options_.defaults ? *options_.defaults : UserDefaults::standard();
  std::string text;
  if (auto setting = defaults.string(defaults_key::relayURL)) {
    text = *setting;
  } else if (auto bundled = options_.bundle->string("TWRelayURL")) {
    text = *bundled;
  }
  return usableRelayURL(text);
}

void RelayTransport::start() {
  if (connection_) return;
  auto url = relayURL();
  if (!url) {
    state.set(State::notConfigured());
    return;
  }
  auto service = options_.keychainService.empty()
                     ? std::string(build_config::vendorPrefix) + ".LarkspireServer.relay-identity"
                     : options_.keychainService;
  try {
    identity_ = tw::RelayIdentity::loadOrCreate(service);
  } catch (const std::exception& error) {
    state.set(State::failed(std::string(keyFailurePrefix) + error.what()));
    return;
  }
  // A phone that pairs by hand needs this computer's peer id; it is a digest of a public key.
  Logger::relay().info("This computer's peer id: {}", identity_->id());
  if (cloud_) cloud_->setOwnPeer(tw::PeerRecord(identity_->publicKeys(), tw::CKSchema::PeerKind::mac, macName()));

  auto session = options_.webSocketSession ? options_.webSocketSession : sharedWebSocketSession();
  connection_ = tw::RelayConnection::create(background_, *url, *identity_, session, options_.connectionTimings);
  state.set(State::connecting());

  auto weak = weak_from_this();
  connectionEvents_ = connection_->events();
  readers_.push_back(spawn(readConnectionEvents(weak, connection_)));

  buildEvents_ = builds_.subscribe();
  readers_.push_back(spawn(readBuildEvents(weak, *buildEvents_)));

  auto connection = connection_;
  auto starting = [connection]() -> tw::Task<void> {
    auto run = connection->start();
    co_await std::move(run);
  };
  spawn(std::move(starting));
}

tw::Task<void> RelayTransport::readConnectionEvents(std::weak_ptr<RelayTransport> weak,
                                                    std::shared_ptr<tw::RelayConnection> connection) {
  auto events = connection->events();
  for (;;) {
    std::optional<tw::RelayConnection::Event> event;
    try {
      auto next = events.next();
      event = co_await std::move(next);
    } catch (...) {
      co_return;  // the stream was cancelled: the host went away
    }
    if (!event) co_return;
    if (auto self = weak.lock()) self->handleConnectionEvent(*event);
  }
}

tw::Task<void> RelayTransport::readBuildEvents(std::weak_ptr<RelayTransport> weak, tw::AsyncStream<BuildEvent> events) {
  for (;;) {
    std::optional<BuildEvent> event;
    try {
      auto next = events.next();
      event = co_await std::move(next);
    } catch (...) {
      co_return;
    }
    if (!event) co_return;
    if (auto self = weak.lock()) self->handleBuildEvent(*event);
  }
}

void RelayTransport::handleConnectionEvent(const tw::RelayConnection::Event& event) {
  if (const auto* message = std::get_if<tw::RelayConnection::Message>(&event)) {
    std::optional<tw::RelayPacket> packet;
    try {
      packet = tw::RelayPacket::decode(message->data);
    } catch (...) {
      return;  // not a relay packet: dropped without a word
    }
    if (auto found = session(message->from)) {
      if (auto routed = channel(message->from)) routed->receive(*packet);
      return;
    }
    if (packet->sealedBox()) admitUnknownPeer(message->from, *packet);
  } else if (const auto* presence = std::get_if<tw::RelayConnection::Presence>(&event)) {
    onlineDeviceIDs.modify([&](auto& ids) {
      if (presence->online)
        ids.insert(presence->id);
      else
        ids.erase(presence->id);
    });
  } else if (const auto* undeliverable = std::get_if<tw::RelayConnection::Undeliverable>(&event)) {
    if (auto routed = channel(undeliverable->to)) routed->undeliverable(undeliverable->ref);
  } else if (const auto* s = std::get_if<tw::RelayConnection::State>(&event)) {
    handleState(*s);
  }
}

void RelayTransport::handleState(const tw::RelayConnection::State& s) {
  using Case = tw::RelayConnection::State::Case;
  connectionState_ = s;
  switch (s.kind()) {
    case Case::idle: state.set(State::stopped()); break;
    case Case::connecting:
      if (state->kind() != State::Kind::connected) state.set(State::connecting());
      break;
    case Case::connected:
      state.set(State::connected());
      watchPairedDevices();
      Logger::relay().info("Connected to the relay server");
      break;
    case Case::failed: state.set(State::failed(s.text())); break;
  }
  // A copy: a channel's events are handled later, but nothing here may change the map meanwhile.
  auto channels = channels_;
  for (auto& [id, routed] : channels) routed->connectionStateChanged(s);
}

void RelayTransport::watchPairedDevices() {
  if (!connection_) return;
  std::vector<std::string> ids;
  for (const auto& device : devices_.devices.get()) ids.push_back(device.id());
  std::set<std::string> paired(ids.begin(), ids.end());
  onlineDeviceIDs.modify(
      [&](auto& online) { std::erase_if(online, [&](const std::string& id) { return !paired.contains(id); }); });
  auto connection = connection_;
  auto watching = [connection, ids]() -> tw::Task<void> {
    auto watch = connection->watch(ids);
    co_await std::move(watch);
  };
  spawn(std::move(watching));
}

void RelayTransport::broadcastCatalog() {
  tw::ProjectList list{.projects = projects_.catalog(), .updatedAt = now()};
  for (auto& [id, session] : sessions_) {
    if (!session->hello() || !onlineDeviceIDs->contains(id)) continue;
    session->channel()->send(
        tw::TWEnvelope{.id = tw::Uuid::random(), .replyTo = std::nullopt, .message = tw::TWMessage::projects(list)});
  }
}

std::shared_ptr<tw::RelayChannel> RelayTransport::channel(const std::string& deviceID) const {
  auto it = channels_.find(deviceID);
  return it == channels_.end() ? nullptr : it->second;
}

bool RelayTransport::cloudDeployAvailable() const { return cloud_ && cloud_->cloudDeployAvailable(); }

tw::Task<void> RelayTransport::deleteArtifacts(tw::Uuid buildID) {
  if (!cloud_)
    throw tw::BuildError(tw::BuildPhase::uploading, tw::BuildErrorCode::cloudKitUnavailable,
                         "iCloud is not ready on the Mac.");
  auto cloud = cloud_;
  auto deleting = cloud->deleteArtifacts(buildID);
  co_await std::move(deleting);
}

}  // namespace lark

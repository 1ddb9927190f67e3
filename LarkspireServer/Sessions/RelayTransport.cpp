/*
 * Runs the Mac's end of the relay: it connects, turns incoming packets into device sessions, and
 * carries build events back to the device that asked for the build. start() opens two event
 * streams, one from the connection and one from the build service, and readEvents() feeds them to
 * their handlers. Packets go to the sender's channel, or to the admission when no session can be
 * had. `sessions_` and `channels_` are keyed by device id and change together, while
 * `buildOwners_` links a build to its device and decides who hears of its progress and who gets
 * pushes.
 */
#include "LarkspireServer/Sessions/RelayTransport.hpp"

#include <BuildConfig.hpp>
#include <boost/url/parse.hpp>

#include "LarkspireServer/Builds/BuildHistoryStore.hpp"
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
  // Needs the bundle settled above. The version is read once, here, and the lambda returns that
  // captured copy at each hello.
  if (!options.sessionOptions.serverVersion)
    options.sessionOptions.serverVersion = [version = appVersionString(options.bundle->info())] { return version; };
  return options;
}

// The one WebSocket session of the process.
std::shared_ptr<tw::WebSocketSession> sharedWebSocketSession() {
  // Created at the first call and then shared, so hosts that are given no session of their own use
  // the same one.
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

// The host must be owned by a shared_ptr from the beginning: start() and openSession() call
// weak_from_this(), and the admission calls shared_from_this().
std::shared_ptr<RelayTransport> RelayTransport::create(boost::asio::io_context::executor_type mainLoop,
                                                       tw::Executor background, BuildService& builds,
                                                       ProjectStore& projects, DeviceResolver& resolver,
                                                       std::shared_ptr<RelayCloud> cloud, BuildHistoryStore& history,
                                                       PairedDeviceStore& devices, Options options) {
  return std::shared_ptr<RelayTransport>(new RelayTransport(mainLoop, std::move(background), builds, projects, resolver,
                                                            std::move(cloud), history, devices, std::move(options)));
}

// Members are initialized in their declared order, not in the order of this list. `admission_` and
// `pushes_` read `main_`, `options_` and `cloud_`, so they must stay declared after them. The
// clock lambdas capture `this`, and the Mac's name is asked for at each use instead of being
// stored.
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
      history_(history),
      admission_(*this, main_, cloud_, options_.admission, options_.now),
      pushes_(*this, main_, options_.pushes,
              BuildPushes::Clocks{.now = [this] { return now(); },
                                  .monotonicNow = [this] { return monotonicNow(); },
                                  .macName = [this] { return macName(); }}) {}

// Cancelling the streams ends the two readers, whose pending next() then throws. The goodbye is
// spawned detached on the background executor and holds its own reference to the connection,
// because it has to finish after this object is gone.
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

// Gives the trimmed address when it parses, has a usable port, uses the wss scheme and names a
// real host. Plain ws, an empty host and the placeholder host give nothing, which start() reports
// as not configured.
std::optional<std::string> RelayTransport::usableRelayURL(const std::string& text) {
  auto parsed = boost::urls::parse_uri(tw::trimSpacesAndTabs(text));
  if (!parsed || !tw::hasUsablePort(*parsed)) return std::nullopt;
  if (!parsed->has_scheme() || parsed->scheme() != "wss") return std::nullopt;
  auto host = parsed->encoded_host();
  if (host.empty() || host == placeholderRelayHost) return std::nullopt;
  return std::string(parsed->buffer());
}

// The user's setting wins over the bundle's value even when it is unusable: the bundle is then not
// tried, and the result is nothing.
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
  // `connection_` doubles as the mark that the host has started. The two early returns below leave
  // it empty, so start() can be called again after a missing address or a key failure.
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

  // The readers get a weak reference; a strong one would keep the host alive for as long as its
  // streams run, and the destructor that cancels them would not be reached.
  auto weak = weak_from_this();
  connectionEvents_ = connection_->events();
  spawn(readEvents(weak, *connectionEvents_, &RelayTransport::handleConnectionEvent));

  buildEvents_ = builds_.subscribe();
  spawn(readEvents(weak, *buildEvents_, &RelayTransport::handleBuildEvent));

  // The connection is started last, when both event streams are already open, so its first state
  // changes have a stream to go to.
  auto connection = connection_;
  auto starting = [connection]() -> tw::Task<void> {
    auto run = connection->start();
    co_await std::move(run);
  };
  spawn(std::move(starting));
}

// Handles one stream's events in order until it ends or is cancelled. The host is locked anew for
// each event and released after the handler, so waiting for the next one does not keep it alive;
// an event that arrives after the host is gone is dropped.
template <class Event>
tw::Task<void> RelayTransport::readEvents(std::weak_ptr<RelayTransport> weak, tw::AsyncStream<Event> events,
                                          void (RelayTransport::*handle)(const Event&)) {
  for (;;) {
    std::optional<Event> event;
    try {
      auto next = events.next();
      event = co_await std::move(next);
    } catch (...) {
      co_return;  // the stream was cancelled: the host went away
    }
    if (!event) co_return;
    if (auto self = weak.lock()) (self.get()->*handle)(*event);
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
    // session() opens a session on demand for a paired device, so the channel is looked up only
    // afterwards: the call may just have added it.
    if (auto found = session(message->from)) {
      if (auto routed = channels_.find(message->from); routed != channels_.end()) routed->second->receive(*packet);
      return;
    }
    // Reached when the sender is not paired, or when its session could not be opened. Only a
    // sealed packet is worth an iCloud lookup; other kinds from such a peer are dropped.
    if (packet->sealedBox()) admission_.admitUnknownPeer(message->from, *packet);
  } else if (const auto* presence = std::get_if<tw::RelayConnection::Presence>(&event)) {
    onlineDeviceIDs.modify([&](auto& ids) {
      if (presence->online)
        ids.insert(presence->id);
      else
        ids.erase(presence->id);
    });
  } else if (const auto* undeliverable = std::get_if<tw::RelayConnection::Undeliverable>(&event)) {
    // Routed by the addressee, not by a sender. No session is opened for it: without a channel
    // there is no send left to fail.
    if (auto routed = channels_.find(undeliverable->to); routed != channels_.end())
      routed->second->undeliverable(undeliverable->ref);
  } else if (const auto* s = std::get_if<tw::RelayConnection::State>(&event)) {
    handleState(*s);
  }
}

void RelayTransport::handleState(const tw::RelayConnection::State& s) {
  using Case = tw::RelayConnection::State::Case;
  // Kept before anything else because openSession() hands this state to each new channel.
  connectionState_ = s;
  switch (s.kind()) {
    case Case::idle: state.set(State::stopped()); break;
    case Case::connecting:
      // A reconnect does not show: once connected, the host stays so in `state` until the
      // connection goes idle or fails. From any other state, connecting is reported.
      if (state->kind() != State::Kind::connected) state.set(State::connecting());
      break;
    case Case::connected:
      state.set(State::connected());
      // The watch list is sent again at each connect, so devices added or removed while offline
      // are covered.
      watchPairedDevices();
      Logger::relay().info("Connected to the relay server");
      break;
    case Case::failed: state.set(State::failed(s.text())); break;
  }
  // A copy: a channel's events are handled later, but nothing here may change the map meanwhile.
  auto channels = channels_;
  for (auto& [id, routed] : channels) routed->connectionStateChanged(s);
}

// Must be called after each change to the paired list, as the admission and forget() do. Without a
// connection it does nothing, since handleState() calls it again at the next connect.
void RelayTransport::watchPairedDevices() {
  if (!connection_) return;
  std::vector<std::string> ids;
  for (const auto& device : devices_.devices.get()) ids.push_back(device.id());
  std::set<std::string> paired(ids.begin(), ids.end());
  // Ids that are no longer paired leave the presence set at once. With A and B online and A and C
  // paired, A remains; C joins when a presence event reports it.
  onlineDeviceIDs.modify(
      [&](auto& online) { std::erase_if(online, [&](const std::string& id) { return !paired.contains(id); }); });
  auto connection = connection_;
  auto watching = [connection, ids]() -> tw::Task<void> {
    auto watch = connection->watch(ids);
    co_await std::move(watch);
  };
  spawn(std::move(watching));
}

// Sends one snapshot of the catalog, with one date, to the sessions that have had their hello and
// whose device is online. Each envelope has its own id and answers no request, so `replyTo` stays
// empty.
void RelayTransport::broadcastCatalog() {
  tw::ProjectList list{.projects = projects_.catalog(), .updatedAt = now()};
  for (auto& [id, session] : sessions_) {
    if (!session->hello() || !onlineDeviceIDs->contains(id)) continue;
    session->channel()->send(
        tw::TWEnvelope{.id = tw::Uuid::random(), .replyTo = std::nullopt, .message = tw::TWMessage::projects(list)});
  }
}

// Returns the open session, or opens one for a paired device. Null means the device is not paired,
// the host is not started, or the stored keys give no pair key; handleConnectionEvent() then turns
// to the admission.
std::shared_ptr<DeviceSession> RelayTransport::session(const std::string& deviceID) {
  if (auto it = sessions_.find(deviceID); it != sessions_.end()) return it->second;
  auto device = devices_.device(deviceID);
  if (!device) return nullptr;
  if (!identity_ || !connection_) return nullptr;
  std::optional<tw::PairKey> key;
  try {
    key.emplace(*identity_, device->keys);
  } catch (...) {
    return nullptr;
  }
  // The check runs on its own and the session opens without waiting for it. If iCloud turns out
  // not to hold the device, forget() closes the session again.
  admission_.verifyPairedDevice(deviceID);
  return openSession(*device, *key);
}

// Replaces a session the device may already have, then routes, starts and feeds the new one.
// `held` carries the packets that waited for an iCloud lookup; session() passes none.
std::shared_ptr<DeviceSession> RelayTransport::openSession(const PairedDevice& device, const tw::PairKey& key,
                                                           std::vector<tw::RelayPacket> held) {
  if (!identity_ || !connection_) return nullptr;
  const auto id = device.id();
  // The old session leaves both maps before it is stopped, so nothing that happens during stop()
  // can find it there. `old` keeps it alive until then.
  if (auto it = sessions_.find(id); it != sessions_.end()) {
    auto old = it->second;
    sessions_.erase(it);
    channels_.erase(id);
    old->stop();
  }
  // The replay guard belongs to the device id, not to the session: a new channel gets the guard of
  // the previous one, so a packet that was already accepted stays known after a session is
  // replaced.
  auto& guard = replayGuards_[id];
  if (!guard) guard = std::make_shared<tw::SharedReplayGuard>();
  tw::RelayChannel::Options channelOptions{.replayGuard = guard, .now = options_.now};
  auto channel =
      std::make_shared<tw::RelayChannel>(connection_, *identity_, device.keys, key, false, background_, channelOptions);
  // The session refers to the host weakly, because the host owns the session through `sessions_`
  // and a strong reference would close a cycle.
  auto session = DeviceSession::create(main_, id, channel, key, weak_from_this(), options_.sessionOptions);
  sessions_[id] = session;
  channels_[id] = channel;
  // Only now that the channel is routed does it learn the state, the last one this host handled:
  // every later change reaches it in order, so no backlog of old states can make it ready.
  channel->connectionStateChanged(connectionState_);
  session->start();
  // Delivered after the start and in order of arrival, so the session is running when the first
  // held packet, the one that caused the lookup, comes in.
  for (const auto& packet : held) channel->receive(packet);
  return session;
}

// Undoes a pairing: closes the session, removes the device from the stored list and drops its
// builds. From then on its sealed packets take the path of an unknown peer.
void RelayTransport::forget(const std::string& deviceID) {
  Logger::relay().info("Forgot a device that is not in iCloud");
  if (auto it = sessions_.find(deviceID); it != sessions_.end()) {
    auto old = it->second;
    sessions_.erase(it);
    channels_.erase(deviceID);
    old->stop();
  }
  // Has to come before watchPairedDevices(), which reads this list; a device still in it would be
  // watched again, and its next packet would reopen the session.
  devices_.remove(deviceID);
  for (auto it = buildOwners_.begin(); it != buildOwners_.end();) {
    if (it->second == deviceID) {
      // Called before the erase, which destroys the key that `it->first` refers to. erase()
      // returns the next entry, so the loop advances only in the other branch.
      pushes_.forgetBuild(it->first);
      it = buildOwners_.erase(it);
    } else {
      ++it;
    }
  }
  watchPairedDevices();
}

// Ties a new build to the device that asked for it. The owner entry is what lets forwardToOwner()
// and setActivityToken() recognize the device later; the history gets the request together with
// the job's status at this moment.
void RelayTransport::registerBuild(const BuildJob& job, const std::string& deviceID, const tw::Hello& hello,
                                   tw::RequestedDeployMode requestedMode) {
  buildOwners_[job.id] = deviceID;
  devices_.noteBuild(deviceID, job);
  tw::BuildRequestSubmission submission{.requestID = job.id.string(),
                                        .hostID = identity_ ? identity_->id() : std::string(),
                                        .projectID = job.request.projectID.string(),
                                        .scheme = job.request.scheme,
                                        .configuration = job.request.configuration,
                                        .installationID = hello.installationID,
                                        .deviceModel = hello.model,
                                        .osVersion = hello.osVersion,
                                        .deviceName = hello.deviceName,
                                        .createdAt = job.request.createdAt,
                                        .requestedDeployMode = requestedMode,
                                        .cancelRequested = false,
                                        .appDeleted = false};
  history_.record(submission, job.status.get());
}

// Keeps the token only for the device that owns the build. An unknown or released build and
// another device's build both give false, and nothing is stored.
bool RelayTransport::setActivityToken(const std::string& token, const tw::Uuid& buildID, const std::string& deviceID) {
  auto owner = buildOwners_.find(buildID);
  if (owner == buildOwners_.end() || owner->second != deviceID) return false;
  pushes_.keepActivityToken(token, buildID);
  return true;
}

// The history is asked first, since its status can carry the error, the app and the finish date.
// The job's own status is the fallback for a build the history does not hold, and those fields are
// then left empty.
tw::BuildRequestStatus RelayTransport::currentRequestStatus(const BuildJob& job) const {
  if (auto summary = history_.summary(job.id)) return summary->status;
  const auto& s = job.status.get();
  return tw::BuildRequestStatus{.phase = s.phase,
                                .progress = s.progress,
                                .detail = s.detail,
                                .queuePosition = s.queuePosition,
                                .deployMode = s.deployMode,
                                .error = std::nullopt,
                                .notes = {},
                                .app = std::nullopt,
                                .finishedAt = std::nullopt};
}

std::optional<std::string> RelayTransport::buildOwner(const tw::Uuid& buildID) const {
  auto it = buildOwners_.find(buildID);
  if (it == buildOwners_.end()) return std::nullopt;
  return it->second;
}

// Later events of this build still reach the history, but without an owner they are neither
// forwarded nor pushed.
void RelayTransport::releaseBuild(const tw::Uuid& buildID) {
  buildOwners_.erase(buildID);
  pushes_.forgetBuild(buildID);
}

// Returns the owner even when it has no open session, because the callers use the result to decide
// on pushes, which do not need one. The id is copied so that it stays valid whatever the forward
// does to the map.
std::optional<std::string> RelayTransport::forwardToOwner(const BuildEvent& event, const tw::Uuid& buildID) {
  auto owner = buildOwners_.find(buildID);
  if (owner == buildOwners_.end()) return std::nullopt;
  const std::string ownerID = owner->second;
  if (auto it = sessions_.find(ownerID); it != sessions_.end())
    it->second->forward(event, onlineDeviceIDs->contains(ownerID));
  return ownerID;
}

void RelayTransport::handleBuildEvent(const BuildEvent& event) {
  if (const auto* s = event.statusValue()) {
    // The history is updated first here too, so a device that reacts to the status reads no older
    // one from currentRequestStatus().
    history_.update(*s);
    if (forwardToOwner(event, s->buildID)) pushes_.statusChanged(*s);
    return;
  }
  const auto* r = event.finishedValue();
  if (!r) return;
  // The result is in the history before the owner hears of it, so whatever the device asks next
  // is answered from it; the file is written right after the forward, in the same step, so its
  // sync runs while the result is sealed and sent instead of before.
  const bool inHistory = history_.finish(*r, BuildHistoryStore::Save::byCaller);
  auto owner = forwardToOwner(event, r->buildID);
  // The byCaller argument above leaves the write to this line. When finish() returns false there
  // is nothing to write, yet the owner is still told and pushed to.
  if (inHistory) history_.save();
  if (owner) pushes_.finished(*r, *owner);
}

bool RelayTransport::cloudDeployAvailable() const { return cloud_ && cloud_->cloudDeployAvailable(); }

// Without iCloud delivery the error reaches the caller through the await. The local copy keeps the
// delivery alive while the deletion runs, even if the host goes meanwhile.
tw::Task<void> RelayTransport::deleteArtifacts(tw::Uuid buildID) {
  if (!cloud_)
    throw tw::BuildError(tw::BuildPhase::uploading, tw::BuildErrorCode::cloudKitUnavailable,
                         "iCloud is not ready on the Mac.");
  auto cloud = cloud_;
  auto deleting = cloud->deleteArtifacts(buildID);
  co_await std::move(deleting);
}

}  // namespace lark

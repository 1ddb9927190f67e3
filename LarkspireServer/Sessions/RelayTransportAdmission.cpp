// Which peers of the relay may talk to this Mac, and one session per paired device.
#include "LarkspireServer/Host/Logger.hpp"
#include "LarkspireServer/Sessions/PairedDeviceStore.hpp"
#include "LarkspireServer/Sessions/RelayTransport.hpp"
#include "TidewellKit/Relay/NotPairedNotice.hpp"

namespace lark {

// Returns an open session as it is. Otherwise the device must be in the store, start must have set
// identity and connection, and the keys must give a pair key; if one of these fails the result is
// null.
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
  // The session opens without waiting for the iCloud answer. A spawned task takes its first step
  // after the current one, so a negative answer finds the new session in the map and forget can
  // stop it.
  verifyPairedDevice(deviceID);
  return openSession(*device, *key, *identity_, connection_);
}

std::shared_ptr<DeviceSession> RelayTransport::openSession(const PairedDevice& device, const tw::PairKey& key,
                                                           const tw::RelayIdentity& identity,
                                                           std::shared_ptr<tw::RelayConnection> connection) {
  const auto id = device.id();
  if (auto it = sessions_.find(id); it != sessions_.end()) {
    // The old session leaves both maps before it is stopped, so a lookup made while stop runs
    // cannot return it.
    auto old = it->second;
    sessions_.erase(it);
    channels_.erase(id);
    old->stop();
  }
  // The guard outlives the channels: a replaced session's successor gets the same one and still
  // knows the packets seen earlier.
  auto& guard = replayGuards_[id];
  if (!guard) guard = std::make_shared<tw::SharedReplayGuard>();
  tw::RelayChannel::Options channelOptions{.replayGuard = guard, .now = options_.now};
  auto channel = std::make_shared<tw::RelayChannel>(std::move(connection), identity, device.keys, key, false,
                                                    background_, channelOptions);
  // The host owns the session through sessions_, so the session is handed a weak pointer; a strong
  // one kept there would form a cycle.
  auto session = DeviceSession::create(main_, id, channel, key, weak_from_this(), options_.sessionOptions);
  sessions_[id] = session;
  channels_[id] = channel;
  // Only now that the channel is routed does it learn the state, the last one this host handled:
  // every later change reaches it in order, so no backlog of old states can make it ready.
  channel->connectionStateChanged(connectionState_);
  session->start();
  return session;
}

// Makes room for one new entry: expired dates go first, then the oldest until fewer than maximum
// remain. With maximum 3 and three fresh entries, one goes and the caller's insert brings the map
// back to 3. The empty check ends the loop when maximum is 0.
void RelayTransport::prune(std::map<std::string, tw::Date>& entries, tw::Date expiredBefore, std::size_t maximum) {
  std::erase_if(entries, [&](const auto& entry) { return entry.second < expiredBefore; });
  while (!entries.empty() && entries.size() >= maximum) {
    auto oldest = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (it->second < oldest->second) oldest = it;
    entries.erase(oldest);
  }
}

// An entry in lookups_ both marks a running lookup and holds the peer's packets, so a peer has one
// lookup at a time. The first packet counts towards the limit: with a limit of 4, three more are
// kept and later ones dropped. A peer refused recently gets a notice instead of a new lookup.
void RelayTransport::admitUnknownPeer(const std::string& peer, const tw::RelayPacket& packet) {
  if (auto it = lookups_.find(peer); it != lookups_.end()) {
    if (it->second.size() < heldPacketsPerLookup) it->second.push_back(packet);
    return;
  }
  if (auto it = unknownUntil_.find(peer); it != unknownUntil_.end() && it->second > now()) {
    sendNotPaired(peer);
    return;
  }
  // A client minting identities must not drive unbounded iCloud traffic: beyond the cap the packet
  // is dropped, and the peer's next packet tries again.
  if (lookups_.size() >= options_.maximumConcurrentLookups) return;
  lookups_[peer] = {packet};
  auto self = shared_from_this();
  // The captures live in the closure, not in the coroutine frame, so this relies on spawn keeping
  // the closure until the coroutine has ended.
  auto lookUp = [self, peer]() -> tw::Task<void> {
    auto lookingUp = self->lookUpUnknownPeer(peer);
    co_await std::move(lookingUp);
  };
  spawn(std::move(lookUp));
}

tw::Task<void> RelayTransport::lookUpUnknownPeer(std::string peer) {
  auto self = shared_from_this();
  std::optional<tw::PeerRecord> record;
  if (cloud_) {
    auto cloud = cloud_;
    auto lookingUp = cloud->lookUpDevice(peer);
    record = co_await std::move(lookingUp);
  }
  // Taken after the await, so packets that came during the lookup are included. Erasing the entry
  // also frees a place under the lookup cap. Nothing below suspends, so no further packet can slip
  // in before the peer is refused or routed.
  std::vector<tw::RelayPacket> queued;
  if (auto it = lookups_.find(peer); it != lookups_.end()) {
    queued = std::move(it->second);
    lookups_.erase(it);
  }
  std::optional<tw::PairKey> key;
  if (record && identity_ && connection_) {
    try {
      key.emplace(*identity_, record->keys);
    } catch (...) {
    }
  }
  // No record, no iCloud delivery and keys that give no pair key all end here; the held packets
  // are dropped with the queue.
  if (!key) {
    prune(unknownUntil_, now(), options_.maximumRefusedPeers);
    unknownUntil_[peer] = now() + std::chrono::duration_cast<tw::Date::duration>(options_.refusalWindow);
    Logger::relay().error("Refused a device that is not in iCloud");
    sendNotPaired(peer);
    co_return;
  }
  unknownUntil_.erase(peer);
  // iCloud has just confirmed this device, so session() need not ask again.
  verified_.insert(peer);
  PairedDevice device{.keys = record->keys,
                      .name = record->name.empty() ? std::string(unnamedDeviceName) : record->name,
                      .deviceName = std::nullopt,
                      .model = "",
                      .installationID = "",
                      .pairedAt = now()};
  devices_.add(device);
  watchPairedDevices();
  Logger::relay().info("Found {} in iCloud", device.deviceName ? *device.deviceName : device.name);
  // Must precede the replay: it routes the channel and gives it the connection state, and the held
  // packets then enter in order of arrival.
  auto session = openSession(device, *key, *identity_, connection_);
  if (auto routed = channel(peer))
    for (const auto& packet : queued) routed->receive(packet);
}

// Sends at most one notice per peer within the spacing. With a spacing of 10 s and a notice at 100
// s, a packet at 104 s gets none and one at 110 s does. Suppressed attempts leave the time alone,
// so steady traffic cannot postpone the next notice.
void RelayTransport::sendNotPaired(const std::string& peer) {
  if (!identity_ || !connection_) return;
  const auto current = now();
  if (auto it = notPairedSent_.find(peer); it != notPairedSent_.end()) {
    auto since = std::chrono::duration<double>(current - it->second).count();
    if (since < std::chrono::duration<double>(options_.notPairedSpacing).count()) return;
  } else {
    // Entries older than the spacing have no effect any more; they go before a new one is added.
    prune(notPairedSent_, current - std::chrono::duration_cast<tw::Date::duration>(options_.notPairedSpacing),
          options_.maximumNoticePeers);
  }
  // Noted before the send, so a failed send uses up the spacing too.
  notPairedSent_[peer] = current;
  auto identity = *identity_;
  auto connection = connection_;
  auto clock = options_.now;
  auto sending = [identity, connection, peer, clock]() -> tw::Task<void> {
    try {
      auto at = clock ? clock() : std::chrono::system_clock::now();
      tw::NotPairedNotice notice(identity, peer, at);
      auto data = tw::RelayPacket::notPaired(notice).encoded();
      auto send = connection->send(peer, tw::Uuid::random().string(), std::move(data));
      co_await std::move(send);
    } catch (...) {
      // Nothing to report: the peer hears nothing and tries again.
    }
  };
  spawn(std::move(sending));
}

void RelayTransport::verifyPairedDevice(const std::string& deviceID) {
  // Marked before the question is asked, so calls made while it is pending do not ask twice.
  if (!verified_.insert(deviceID).second) return;
  auto self = shared_from_this();
  auto verifying = [self, deviceID]() -> tw::Task<void> {
    std::optional<tw::PeerRecord> record;
    try {
      auto cloud = self->cloud_;
      if (!cloud) co_return;  // without iCloud delivery nothing can be asked, nor forgotten
      auto fetching = cloud->fetchDevicePeer(deviceID);
      record = co_await std::move(fetching);
    } catch (...) {
      // The question could not be answered: the device stays paired and is checked again.
      self->verified_.erase(deviceID);
      co_return;
    }
    if (record) co_return;
    // Reached only when iCloud answered without an error and had no record; a failed fetch never
    // unpairs a device.
    self->forget(deviceID);
  };
  spawn(std::move(verifying));
}

void RelayTransport::forget(const std::string& deviceID) {
  Logger::relay().info("Forgot a device that is not in iCloud");
  if (auto it = sessions_.find(deviceID); it != sessions_.end()) {
    auto old = it->second;
    sessions_.erase(it);
    channels_.erase(deviceID);
    old->stop();
  }
  devices_.remove(deviceID);
  // The builds themselves are not cancelled. Without an owner their later events still update the
  // history, but are neither forwarded nor pushed.
  for (auto it = buildOwners_.begin(); it != buildOwners_.end();) {
    if (it->second == deviceID) {
      activityTokens_.erase(it->first);
      it = buildOwners_.erase(it);
    } else {
      ++it;
    }
  }
  watchPairedDevices();
}

}  // namespace lark

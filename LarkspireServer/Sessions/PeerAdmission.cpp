/*
 * Decides what happens to relay peers that have no paired entry, and rechecks paired ones against
 * iCloud. A sealed packet from an unpaired peer starts one lookup, which either pairs the device
 * and opens a session fed with the waiting packets, or records a refusal and sends a notice. The
 * maps and the set are shared by these paths without a lock, since the calls and their coroutines
 * run on the main loop.
 */
#include "LarkspireServer/Sessions/PeerAdmission.hpp"

#include "LarkspireServer/Host/Logger.hpp"
#include "LarkspireServer/Sessions/PairedDeviceStore.hpp"
#include "LarkspireServer/Sessions/RelayTransport.hpp"
#include "TidewellKit/Relay/NotPairedNotice.hpp"

namespace lark {

PeerAdmission::PeerAdmission(RelayTransport& host, boost::asio::io_context::executor_type mainLoop,
                             std::shared_ptr<RelayCloud> cloud, Limits limits, std::function<tw::Date()> clock)
    : host_(host), main_(mainLoop), cloud_(std::move(cloud)), limits_(limits), clock_(std::move(clock)) {}

tw::Date PeerAdmission::now(const std::function<tw::Date()>& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

// The loop stops below `maximum` so that the caller's insertion fits: with 1024 live entries and a
// maximum of 1024, the oldest goes and 1023 remain. A maximum of 0 empties the map, and the caller
// still adds its entry.
void PeerAdmission::prune(std::map<std::string, tw::Date>& entries, tw::Date expiredBefore, std::size_t maximum) {
  std::erase_if(entries, [&](const auto& entry) { return entry.second < expiredBefore; });
  while (!entries.empty() && entries.size() >= maximum) {
    auto oldest = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (it->second < oldest->second) oldest = it;
    entries.erase(oldest);
  }
}

void PeerAdmission::admitUnknownPeer(const std::string& peer, const tw::RelayPacket& packet) {
  // An entry here means a lookup is running. Its queue already holds the first packet, so up to 19
  // more join it and later ones are dropped.
  if (auto it = lookups_.find(peer); it != lookups_.end()) {
    if (it->second.size() < heldPacketsPerLookup) it->second.push_back(packet);
    return;
  }
  // An expired refusal is not erased here; the next lookup to finish for this peer overwrites or
  // erases it.
  if (auto it = unknownUntil_.find(peer); it != unknownUntil_.end() && it->second > now()) {
    sendNotPaired(peer);
    return;
  }
  // A client minting identities must not drive unbounded iCloud traffic: beyond the cap the packet
  // is dropped, and the peer's next packet tries again.
  if (lookups_.size() >= limits_.maximumConcurrentLookups) return;
  lookups_[peer] = {packet};
  auto host = host_.shared_from_this();
  auto lookUp = [this, host, peer]() -> tw::Task<void> {
    auto lookingUp = lookUpUnknownPeer(peer);
    co_await std::move(lookingUp);
  };
  spawn(std::move(lookUp));
}

tw::Task<void> PeerAdmission::lookUpUnknownPeer(std::string peer) {
  std::optional<tw::PeerRecord> record;
  if (cloud_) {
    auto cloud = cloud_;
    auto lookingUp = cloud->lookUpDevice(peer);
    record = co_await std::move(lookingUp);
  }
  // Nothing from here on suspends, so taking the queue and settling the peer is one step on the
  // main loop: no packet can land in a queue that nobody reads.
  std::vector<tw::RelayPacket> queued;
  if (auto it = lookups_.find(peer); it != lookups_.end()) {
    queued = std::move(it->second);
    lookups_.erase(it);
  }
  const auto* identity = host_.identity();
  std::optional<tw::PairKey> key;
  // A session needs identity and connection, so a device that was found is still refused when
  // either is missing or its keys give no pair key.
  if (record && identity && host_.connection()) {
    try {
      key.emplace(*identity, record->keys);
    } catch (...) {
    }
  }
  if (!key) {
    prune(unknownUntil_, now(), limits_.maximumRefusedPeers);
    unknownUntil_[peer] = now() + std::chrono::duration_cast<tw::Date::duration>(limits_.refusalWindow);
    Logger::relay().error("Refused a device that is not in iCloud");
    sendNotPaired(peer);
    co_return;
  }
  unknownUntil_.erase(peer);
  // iCloud has just answered for this device, so verifyPairedDevice() will not ask again.
  verified_.insert(peer);
  PairedDevice device{.keys = record->keys,
                      .name = record->name.empty() ? std::string(unnamedDeviceName) : record->name,
                      .deviceName = std::nullopt,
                      .model = "",
                      .installationID = "",
                      .pairedAt = now()};
  // The list is changed first because watchPairedDevices() reads the ids to watch from it.
  host_.devices().add(device);
  host_.watchPairedDevices();
  Logger::relay().info("Found {} in iCloud", device.name);
  host_.openSession(device, *key, std::move(queued));
}

void PeerAdmission::sendNotPaired(const std::string& peer) {
  const auto* identity = host_.identity();
  auto connection = host_.connection();
  if (!identity || !connection) return;
  const auto current = now();
  if (auto it = notPairedSent_.find(peer); it != notPairedSent_.end()) {
    auto since = std::chrono::duration<double>(current - it->second).count();
    // With a spacing of 1 s, a notice sent at 10.0 s silences a call at 10.4 s (0.4 < 1), while
    // one at 11.0 s goes out.
    if (since < std::chrono::duration<double>(limits_.notPairedSpacing).count()) return;
  } else {
    // Entries older than the spacing have no effect any more; they go before a new one is added.
    prune(notPairedSent_, current - std::chrono::duration_cast<tw::Date::duration>(limits_.notPairedSpacing),
          limits_.maximumNoticePeers);
  }
  // Dated before the send, so a send that fails uses up the spacing too.
  notPairedSent_[peer] = current;
  auto sending = [identity = *identity, connection, peer, clock = clock_]() -> tw::Task<void> {
    try {
      tw::NotPairedNotice notice(identity, peer, now(clock));
      auto data = tw::RelayPacket::notPaired(notice).encoded();
      auto send = connection->send(peer, tw::Uuid::random().string(), std::move(data));
      co_await std::move(send);
    } catch (...) {
      // Nothing to report: the peer hears nothing and tries again.
    }
  };
  spawn(std::move(sending));
}

void PeerAdmission::verifyPairedDevice(const std::string& deviceID) {
  // Marked before the fetch, so a second call while it runs starts nothing.
  if (!verified_.insert(deviceID).second) return;
  auto host = host_.shared_from_this();
  auto verifying = [this, host, deviceID]() -> tw::Task<void> {
    std::optional<tw::PeerRecord> record;
    try {
      auto cloud = cloud_;
      if (!cloud) co_return;  // without iCloud delivery nothing can be asked, nor forgotten
      auto fetching = cloud->fetchDevicePeer(deviceID);
      record = co_await std::move(fetching);
    } catch (...) {
      // The question could not be answered: the device stays paired and is checked again.
      verified_.erase(deviceID);
      co_return;
    }
    if (record) co_return;
    host->forget(deviceID);
  };
  spawn(std::move(verifying));
}

}  // namespace lark

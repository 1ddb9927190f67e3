#pragma once
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "LarkspireServer/Sessions/RelayCloud.hpp"
#include "TidewellKit/Relay/RelayPacket.hpp"
#include "TidewellKit/Support/Runtime.hpp"
#include "TidewellKit/Support/TaskGroup.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace lark {

class RelayTransport;

// Which peers of the relay may talk to this Mac. A peer the paired devices do not hold is looked up
// in the user's iCloud while its packets wait; one found there is paired and gets a session, one
// that is not is refused for a while and told so, at most once in a spacing. A paired device is
// checked against iCloud once a run and forgotten when iCloud no longer holds it.
//
// Threads: part of the relay host; lives on the main loop, every call is made there and its tasks
// run there. Failures: nothing throws to the caller; a refusal shows in the log and in the notice.
// Cancellation: there is no stop. The lookups and verifications hold the host strongly, so it cannot
// go while one runs; a notice holds only the connection and is stopped as the host goes.
class PeerAdmission {
 public:
  // Packets held for one peer while its iCloud lookup runs, the first included.
  static constexpr std::size_t heldPacketsPerLookup = 20;
  static constexpr std::chrono::seconds defaultRefusalWindow{5};
  static constexpr std::chrono::seconds defaultNotPairedSpacing{1};
  // Bounds on what a client minting identities can make this host keep or do: peers remembered as
  // refused, peers remembered as sent a notice, and iCloud lookups running at once.
  static constexpr std::size_t defaultMaximumRefusedPeers = 1024;
  static constexpr std::size_t defaultMaximumNoticePeers = 1024;
  static constexpr std::size_t defaultMaximumConcurrentLookups = 8;
  // The name a device gets from a Peer record without one.
  static constexpr const char* unnamedDeviceName = "iPhone";

  struct Limits {
    std::chrono::nanoseconds refusalWindow = defaultRefusalWindow;
    std::chrono::nanoseconds notPairedSpacing = defaultNotPairedSpacing;
    std::size_t maximumRefusedPeers = defaultMaximumRefusedPeers;
    std::size_t maximumNoticePeers = defaultMaximumNoticePeers;
    std::size_t maximumConcurrentLookups = defaultMaximumConcurrentLookups;
  };

  // `host` owns this and outlives it; the paired devices are the host's. `clock` dates the refusals,
  // the notices and the pairings (empty: the system clock).
  PeerAdmission(RelayTransport& host, boost::asio::io_context::executor_type mainLoop,
                std::shared_ptr<RelayCloud> cloud, Limits limits, std::function<tw::Date()> clock);
  PeerAdmission(const PeerAdmission&) = delete;
  PeerAdmission& operator=(const PeerAdmission&) = delete;

  // A sealed packet from a peer that is not paired: held for its lookup, answered with a notice
  // while the peer is refused, or dropped beyond the cap on lookups.
  void admitUnknownPeer(const std::string& peer, const tw::RelayPacket& packet);
  // Checks a paired device against iCloud once a run (again after a check that got no answer).
  void verifyPairedDevice(const std::string& deviceID);

 private:
  tw::Task<void> lookUpUnknownPeer(std::string peer);
  void sendNotPaired(const std::string& peer);
  // Drops entries whose date has passed, then the earliest ones until the map has room for one more.
  static void prune(std::map<std::string, tw::Date>& entries, tw::Date expiredBefore, std::size_t maximum);
  // The clock's date, the system clock's when it is empty.
  static tw::Date now(const std::function<tw::Date()>& clock);
  tw::Date now() const { return now(clock_); }
  template <class F>
  void spawn(F work) {
    tasks_.spawn(main_, std::move(work));
  }

  RelayTransport& host_;
  const boost::asio::io_context::executor_type main_;
  std::shared_ptr<RelayCloud> cloud_;
  const Limits limits_;
  const std::function<tw::Date()> clock_;
  std::map<std::string, tw::Date> notPairedSent_;
  std::map<std::string, std::vector<tw::RelayPacket>> lookups_;
  std::set<std::string> verified_;
  std::map<std::string, tw::Date> unknownUntil_;
  // Last, so it goes first.
  tw::TaskGroup tasks_;
};

}  // namespace lark

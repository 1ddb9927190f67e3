#pragma once
#include <cstddef>
#include <mutex>

#include "TidewellKit/Relay/ReplayGuard.hpp"
#include "TidewellKit/Support/Types.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace tw {

// The replay memory of one peer, shared by every channel made for that peer. A channel made again
// within the freshness window must still refuse a packet that an earlier channel accepted, or a
// captured packet could be played again (and start a second build); so whoever makes a peer's
// channels keeps one of these per peer and hands it to each of them. Safe to use from any thread.
class SharedReplayGuard {
 public:
  SharedReplayGuard() = default;
  SharedReplayGuard(const SharedReplayGuard&) = delete;
  SharedReplayGuard& operator=(const SharedReplayGuard&) = delete;

  // ReplayGuard::check under the lock: fails with RelayCryptoError::replayedMessage for an id seen before.
  void check(const Uuid& id, Date sentAt, Date now);

  std::size_t size() const;
  bool contains(const Uuid& id) const;

 private:
  mutable std::mutex mutex_;
  ReplayGuard guard_;
};

}  // namespace tw

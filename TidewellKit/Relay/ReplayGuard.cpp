/*
 * Keeps a map by id and a set by sending time in step, so each change to one is matched in the
 * other.
 */
#include "TidewellKit/Relay/ReplayGuard.hpp"

#include <chrono>

#include "TidewellKit/Relay/RelayCryptoError.hpp"

namespace tw {

void ReplayGuard::check(const Uuid& id, Date sentAt, Date now) {
  if (seen_.size() > pruneThreshold) {
    auto cutoff = now - std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(retentionSeconds));
    auto it = bySentAt_.begin();
    // With now at 1000 s the cutoff is 400 s: an entry sent at 400 goes, one at 401 stays.
    for (; it != bySentAt_.end() && it->first <= cutoff; ++it) seen_.erase(it->second);
    bySentAt_.erase(bySentAt_.begin(), it);
  }
  auto [entry, inserted] = seen_.try_emplace(id, sentAt);
  if (!inserted) {
    // The set's key contains the old time, so it must be erased before that time is overwritten.
    bySentAt_.erase({entry->second, id});
    entry->second = sentAt;
  }
  bySentAt_.emplace(sentAt, id);
  if (!inserted) throw RelayCryptoError::replayedMessage();
}

}  // namespace tw

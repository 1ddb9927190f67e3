/*
 * Holds the mutex through each whole call, so two threads checking the same id cannot both find it
 * new.
 */
#include "TidewellKit/Relay/SharedReplayGuard.hpp"

namespace tw {

void SharedReplayGuard::check(const Uuid& id, Date sentAt, Date now) {
  std::lock_guard lock(mutex_);
  guard_.check(id, sentAt, now);
}

std::size_t SharedReplayGuard::size() const {
  std::lock_guard lock(mutex_);
  return guard_.size();
}

bool SharedReplayGuard::contains(const Uuid& id) const {
  std::lock_guard lock(mutex_);
  return guard_.contains(id);
}

}  // namespace tw

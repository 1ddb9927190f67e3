#include "TidewellKit/Relay/ReplayGuard.hpp"

#include <chrono>

#include "TidewellKit/Relay/RelayCryptoError.hpp"

namespace tw {

void ReplayGuard::check(const Uuid& id, Date sentAt, Date now) {
  if (seen_.size() > pruneThreshold) {
    auto cutoff = now - std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(retentionSeconds));
    std::erase_if(seen_, [&](const auto& entry) { return entry.second <= cutoff; });
  }
  auto [it, inserted] = seen_.insert_or_assign(id, sentAt);
  (void)it;
  if (!inserted) throw RelayCryptoError::replayedMessage();
}

}  // namespace tw

#pragma once
#include <cstddef>
#include <map>
#include <set>
#include <utility>

#include "TidewellKit/Support/Types.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace tw {

// The memory of one peer's envelope ids. Freshness (300 s either way) is checked before the guard,
// and the guard keeps every id younger than 600 s, so every replay that passes that check is caught.
// Not thread-safe: the owner serialises its use.
class ReplayGuard {
 public:
  static constexpr std::size_t pruneThreshold = 500;
  static constexpr double retentionSeconds = 600;

  ReplayGuard() = default;

  // Records the id with its sending time; an id seen before fails with
  // RelayCryptoError::replayedMessage, and its entry then keeps the new time.
  void check(const Uuid& id, Date sentAt, Date now);

  std::size_t size() const { return seen_.size(); }
  bool contains(const Uuid& id) const { return seen_.contains(id); }

 private:
  std::map<Uuid, Date> seen_;
  // The same entries ordered by sending time, so pruning visits only what it removes: a busy peer
  // keeps thousands of ids, and a scan of them all on every message is on the path of each one.
  std::set<std::pair<Date, Uuid>> bySentAt_;
};

}  // namespace tw

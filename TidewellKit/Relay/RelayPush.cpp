/*
 * Turns push kinds into text and back, and hashes pushes and their results. Each hash folds in the
 * fields that the defaulted equality compares, so equal values hash alike; a field added to either
 * struct can be added here too.
 */
#include "TidewellKit/Relay/RelayPush.hpp"

namespace tw {

std::string_view rawValue(RelayPush::Kind kind) {
  switch (kind) {
    case RelayPush::Kind::liveactivity: return "liveactivity";
    case RelayPush::Kind::alert: return "alert";
    case RelayPush::Kind::background: return "background";
  }
  // Reached only by a value outside the enumerators.
  return "alert";
}

std::optional<RelayPush::Kind> relayPushKind(std::string_view raw) {
  // The look-up compares against rawValue, so both directions share one spelling. A new kind must
  // join this list, or its text gives nothing.
  for (auto kind : {RelayPush::Kind::liveactivity, RelayPush::Kind::alert, RelayPush::Kind::background})
    if (rawValue(kind) == raw) return kind;
  return std::nullopt;
}

}  // namespace tw

namespace {
inline void combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
}  // namespace

std::size_t std::hash<tw::RelayPush>::operator()(const tw::RelayPush& p) const noexcept {
  std::size_t seed = 0;
  combine(seed, std::hash<std::string>{}(p.token));
  combine(seed, static_cast<std::size_t>(p.kind));
  combine(seed, std::hash<int>{}(p.priority));
  combine(seed, std::hash<std::string_view>{}(
                    std::string_view(reinterpret_cast<const char*>(p.payload.data()), p.payload.size())));
  // A missing ID folds in a fixed number, so the step still happens and later fields keep their
  // place.
  combine(seed, p.collapseID ? std::hash<std::string>{}(*p.collapseID) : 0x5bd1e995);
  combine(seed, p.expiration ? std::hash<long long>{}(p.expiration->time_since_epoch().count()) : 0x27d4eb2f);
  return seed;
}

std::size_t std::hash<tw::RelayPushResult>::operator()(const tw::RelayPushResult& r) const noexcept {
  std::size_t seed = std::hash<int>{}(r.status);
  combine(seed, r.reason ? std::hash<std::string>{}(*r.reason) : 0x5bd1e995);
  return seed;
}

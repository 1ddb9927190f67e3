/*
 * Builds the two push payloads on the sending side and opens them on the receiving side. Content
 * is sealed from macID to deviceID, and the receiver must pass the same two ids in the same order
 * with the same pair key. Building lets errors through to the caller, while opening turns a
 * missing key, bad Base64 or a failed decode into nothing.
 */
#include "TidewellKit/Relay/RelayPushPayload.hpp"

#include <cmath>

#include "TidewellKit/Relay/SealedValue.hpp"
#include "TidewellKit/Support/Base64.hpp"

namespace tw {

namespace {
// Drops the fraction towards zero: 1000.7 becomes 1000.
std::int64_t wholeSeconds(double seconds) { return static_cast<std::int64_t>(std::trunc(seconds)); }

// Push payloads go out through the platform serialiser's default form: compact, "/" escaped.
Bytes serialise(const json::Json& document) { return toBytes(json::platformDefaultEncoder().write(document)); }
}  // namespace

Bytes RelayPushPayload::liveActivity(const BuildActivityState& state, const PairKey& key, std::string_view macID,
                                     std::string_view deviceID, bool end, Date now) {
  // The sealed text travels inside the placeholder, where openedActivityState finds it as
  // state.sealed.
  auto placeholder = BuildActivityState::placeholder(SealedValue::seal(state, key, macID, deviceID));
  // Written and read back as a generic document, as the serialiser would see it.
  auto contentState = json::JSONDecoder::parse(json::platformDefaultEncoder().encode(placeholder));
  // Kept with its fraction, so each field is cut only once: 1000.7 gives timestamp 1000 and
  // stale-date 1300.
  double t = secondsSince1970(now);
  json::Json aps = {
      {"timestamp", wholeSeconds(t)},
      {"event", end ? "end" : "update"},
      {"content-state", std::move(contentState)},
      {"stale-date", wholeSeconds(t + staleAfter)},
  };
  // The same second as the timestamp, so an ended activity carries no extra time on screen.
  if (end) aps["dismissal-date"] = wholeSeconds(t);
  return serialise({{"aps", std::move(aps)}});
}

Bytes RelayPushPayload::finishedAlert(const FinishedAlertContent& content, const PairKey& key, std::string_view macID,
                                      std::string_view deviceID) {
  json::Json aps = {
      {"alert", {{"title", alertTitle}, {"body", alertBody}}},
      {"sound", "default"},
      {"mutable-content", 1},
      {"content-available", 1},
  };
  auto sealed = SealedValue::seal(content, key, macID, deviceID);
  // The id goes out in the clear because the receiver needs it to find the pair key before it can
  // open anything.
  return serialise({{"aps", std::move(aps)}, {std::string(macKey), macID}, {std::string(sealedKey), sealed}});
}

std::optional<FinishedAlertContent> RelayPushPayload::openFinishedAlert(const json::Json& notification,
                                                                        std::string_view deviceID,
                                                                        const PairKeyLookup& lookup) {
  if (!notification.is_object()) return std::nullopt;
  auto mac = notification.find(macKey);
  auto sealed = notification.find(sealedKey);
  // Both types are checked here because get_ref needs real strings, and the one for macID runs
  // outside the try below.
  if (mac == notification.end() || !mac->is_string() || sealed == notification.end() || !sealed->is_string())
    return std::nullopt;
  const auto& macID = mac->get_ref<const std::string&>();
  // Calling an empty std::function would throw outside the try, so a missing look-up counts as no
  // key.
  auto key = lookup ? lookup(macID) : std::nullopt;
  if (!key) return std::nullopt;
  try {
    return SealedValue::open<FinishedAlertContent>(sealed->get_ref<const std::string&>(), *key, macID, deviceID);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<BuildActivityState> RelayPushPayload::openedActivityState(const BuildActivityState& state,
                                                                        std::string_view macID,
                                                                        std::string_view deviceID,
                                                                        const std::optional<PairKey>& key) {
  // A state with nothing sealed needs no key, so this test comes before the key check.
  if (!state.sealed) return state;
  if (!key) return std::nullopt;
  // Bad Base64 shows as an empty result here, not as an exception; opening and decoding report
  // theirs by throwing.
  auto box = base64::decode(*state.sealed);
  if (!box) return std::nullopt;
  try {
    auto plain = key->open(*box, macID, deviceID);
    return json::platformDefaultDecoder().decodeBytes<BuildActivityState>(plain);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tw

#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "TidewellKit/Models/BuildActivityState.hpp"
#include "TidewellKit/Relay/FinishedAlertContent.hpp"
#include "TidewellKit/Relay/PairKey.hpp"
#include "TidewellKit/Support/Json.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace tw {

// The push notifications the Mac sends a device through the relay. What the push service can read
// is a placeholder; the content travels sealed from the Mac's id to the device's id.
struct RelayPushPayload {
  static constexpr std::string_view macKey = "mac";
  static constexpr std::string_view sealedKey = "sealed";
  static constexpr std::string_view alertTitle = "Larkspire";
  static constexpr std::string_view alertBody = "A build finished.";
  static constexpr double staleAfter = 300;

  // {"aps": {"timestamp", "event": "update"|"end", "content-state": placeholder, "stale-date",
  //  "dismissal-date" (end only)}}, times in whole seconds since 1970.
  static Bytes liveActivity(const BuildActivityState& state, const PairKey& key, std::string_view macID,
                            std::string_view deviceID, bool end, Date now);
  // {"aps": {alert, sound, mutable-content, content-available}, "mac": macID, "sealed": content}.
  static Bytes finishedAlert(const FinishedAlertContent& content, const PairKey& key, std::string_view macID,
                             std::string_view deviceID);

  // The state itself when nothing is sealed; else the sealed state opened from macID to deviceID,
  // or nothing on any failure (no key, not Base64, wrong key or ids, JSON that does not decode).
  static std::optional<BuildActivityState> openedActivityState(const BuildActivityState& state, std::string_view macID,
                                                               std::string_view deviceID,
                                                               const std::optional<PairKey>& key);

  using PairKeyLookup = std::function<std::optional<PairKey>(const std::string& macID)>;
  // The receiving side of a finish alert; any problem gives nothing.
  static std::optional<FinishedAlertContent> openFinishedAlert(const json::Json& notification,
                                                               std::string_view deviceID, const PairKeyLookup& key);
};

}  // namespace tw

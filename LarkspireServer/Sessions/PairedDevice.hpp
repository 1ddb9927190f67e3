#pragma once
#include <optional>
#include <string>

#include "TidewellKit/Models/PeerKeys.hpp"
#include "TidewellKit/Support/Hash.hpp"
#include "TidewellKit/Support/Json.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace lark {

// A device that may talk to this Mac through the relay, as paired-devices.json keeps it. A plain
// value; equality and hashing cover all nine fields. Its id is not stored but derived from
// `keys.signing` on every use.
struct PairedDevice {
  tw::PeerKeys keys;  // taken as read: a stored blob of any length is kept
  // The display name: from the Peer record when added from iCloud, then from every accepted hello
  // (its deviceName, else its model).
  std::string name;
  // The name of the Mac-known device that a resolution matched for this device.
  std::optional<std::string> deviceName;
  std::string model;           // from the last accepted hello; empty before the first
  std::string installationID;  // from the last accepted hello; empty before the first
  tw::Date pairedAt{};
  std::optional<std::string> notificationToken;  // from the last hello that carried one
  std::optional<tw::Date> lastHello;
  std::optional<tw::Date> lastBuildAt;  // creation time of the last build this device started

  // The relay's peer id of the device: lower-case hexadecimal SHA-256 of `keys.signing`.
  std::string id() const;

  friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

}  // namespace lark

template <>
struct tw::json::Record<lark::PairedDevice> {
  using T = lark::PairedDevice;
  static constexpr auto fields =
      std::make_tuple(field("keys", &T::keys), field("name", &T::name), field("deviceName", &T::deviceName),
                      field("model", &T::model), field("installationID", &T::installationID),
                      field("pairedAt", &T::pairedAt), field("notificationToken", &T::notificationToken),
                      field("lastHello", &T::lastHello), field("lastBuildAt", &T::lastBuildAt));
};

TW_STD_HASH(lark::PairedDevice)

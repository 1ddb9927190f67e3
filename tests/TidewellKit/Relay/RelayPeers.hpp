#pragma once
#include <optional>
#include <string>

#include "TidewellKit/Relay/PairKey.hpp"
#include "TidewellKit/Relay/RelayIdentity.hpp"
#include "TidewellKit/Relay/RelayPushPayload.hpp"

namespace relaytest {

// A computer and a device paired with each other, and the lookup that finds their key.
struct Peers {
  tw::RelayIdentity mac, device;
  tw::PairKey key{mac, device.publicKeys()};
  tw::RelayPushPayload::PairKeyLookup lookup() const {
    return [k = key, id = mac.id()](const std::string& macID) -> std::optional<tw::PairKey> {
      if (macID == id) return k;
      return std::nullopt;
    };
  }
};

}  // namespace relaytest

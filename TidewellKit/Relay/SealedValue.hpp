#pragma once
#include <string>
#include <string_view>

#include "TidewellKit/Relay/PairKey.hpp"
#include "TidewellKit/Relay/RelayCryptoError.hpp"
#include "TidewellKit/Support/Base64.hpp"
#include "TidewellKit/Support/Json.hpp"

namespace tw {

// Any value sealed into one line of text: the value's JSON from the platform-default writer, sealed
// with the pair key for one direction, as standard Base64. No time, no freshness check.
struct SealedValue {
  template <class T>
  static std::string seal(const T& value, const PairKey& key, std::string_view from, std::string_view to) {
    auto plain = json::platformDefaultEncoder().encodeBytes(value);
    return base64::encode(key.seal(plain, from, to));
  }

  // Fails with invalidPacket "not base64", the errors of PairKey::open, or the decoder's error.
  template <class T>
  static T open(std::string_view text, const PairKey& key, std::string_view from, std::string_view to) {
    auto box = base64::decode(text);
    if (!box) throw RelayCryptoError::invalidPacket("not base64");
    auto plain = key.open(*box, from, to);
    return json::platformDefaultDecoder().decodeBytes<T>(plain);
  }
};

}  // namespace tw

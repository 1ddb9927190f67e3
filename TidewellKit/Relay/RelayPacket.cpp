/*
 * Writes and reads a packet's bytes. On the way out the alternative held in the variant picks the
 * kind byte, and on the way in the kind byte picks the alternative.
 */
#include "TidewellKit/Relay/RelayPacket.hpp"

#include "TidewellKit/Relay/RelayCryptoError.hpp"

namespace tw {

Bytes RelayPacket::encoded() const {
  Bytes out;
  if (const auto* box = sealedBox()) {
    out.reserve(1 + box->size());
    out.push_back(static_cast<std::uint8_t>(Kind::sealed));
    out.insert(out.end(), box->begin(), box->end());
  } else {
    auto json = json::platformDefaultEncoder().encodeBytes(*notice());
    out.reserve(1 + json.size());
    out.push_back(static_cast<std::uint8_t>(Kind::notPaired));
    out.insert(out.end(), json.begin(), json.end());
  }
  return out;
}

RelayPacket RelayPacket::decode(std::span<const std::uint8_t> bytes) {
  // Both bytes[0] and subspan(1) need at least one byte. A lone 0x01 passes and gives a sealed
  // packet with an empty box.
  if (bytes.empty()) throw RelayCryptoError::invalidPacket("empty");
  auto body = bytes.subspan(1);
  switch (bytes[0]) {
    case static_cast<std::uint8_t>(Kind::notPaired):
      return notPaired(json::platformDefaultDecoder().decodeBytes<NotPairedNotice>(body));
    case static_cast<std::uint8_t>(Kind::sealed): return sealed(Bytes(body.begin(), body.end()));
    default: throw RelayCryptoError::invalidPacket("unknown kind " + std::to_string(bytes[0]));
  }
}

}  // namespace tw

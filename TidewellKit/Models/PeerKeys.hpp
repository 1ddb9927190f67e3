#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "TidewellKit/Support/Json.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace tw {

// The public half of another participant's identity: raw Ed25519 signing and X25519 agreement keys.
// A plain value: the validating constructor is validatedPeerKeys() beside the sealing
// (TidewellKit/Relay/RelayIdentity.hpp); a decoded or default value may hold keys of any length, and
// the operations that use it then fail.
struct PeerKeys {
  Bytes signing;
  Bytes agreement;

  // The peer id: lower-case hexadecimal SHA-256 of `signing`.
  std::string id() const;
  // True when both are 32-byte keys the library accepts (Ed25519 signing, X25519 agreement).
  static bool areUsable(const Bytes& signing, const Bytes& agreement);
  // Lower-case hexadecimal SHA-256 of a raw signing public key.
  static std::string idForSigningKey(std::span<const std::uint8_t> signingPublicKey);

  friend bool operator==(const PeerKeys&, const PeerKeys&) = default;
};

namespace json {
template <>
struct Record<PeerKeys> {
  static constexpr auto fields =
      std::make_tuple(field("signing", &PeerKeys::signing), field("agreement", &PeerKeys::agreement));
};
}  // namespace json

}  // namespace tw

template <>
struct std::hash<tw::PeerKeys> {
  std::size_t operator()(const tw::PeerKeys& k) const noexcept;
};

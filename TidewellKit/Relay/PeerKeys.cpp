/*
 * Checks a peer's two public keys before storing them; the id comes from the signing key alone.
 */
#include "TidewellKit/Relay/PeerKeys.hpp"

#include "TidewellKit/Relay/RelayCryptoError.hpp"
#include "TidewellKit/Relay/RelayIdentity.hpp"
#include "TidewellKit/Support/Crypto.hpp"

namespace tw {

PeerKeys::PeerKeys(Bytes s, Bytes a) {
  if (s.size() != 32 || a.size() != 32) throw RelayCryptoError::invalidKey();
  try {
    // Built for the check alone. The braces matter: with parentheses these lines would declare new
    // variables named s and a.
    crypto::Ed25519PublicKey{s};
    crypto::X25519PublicKey{a};
  } catch (const crypto::CryptoError&) {
    throw RelayCryptoError::invalidKey();
  }
  signing = std::move(s);
  agreement = std::move(a);
}

std::string PeerKeys::id() const { return RelayIdentity::idForSigningKey(signing); }

}  // namespace tw

std::size_t std::hash<tw::PeerKeys>::operator()(const tw::PeerKeys& k) const noexcept {
  std::size_t h = 0;
  for (auto b : k.signing) h = h * 131 + b;
  for (auto b : k.agreement) h = h * 131 + b;
  return h;
}

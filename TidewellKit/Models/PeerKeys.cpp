/*
 * Derives a peer's id from its signing key alone, checks whether a key pair can be used, and
 * hashes both keys for unordered containers.
 */
#include "TidewellKit/Models/PeerKeys.hpp"

#include "TidewellKit/Support/Crypto.hpp"

namespace tw {

std::string PeerKeys::idForSigningKey(std::span<const std::uint8_t> signingPublicKey) {
  crypto::Sha256 h;
  h.update(signingPublicKey);
  std::string id;
  id.reserve(64);
  for (const auto& pair : crypto::hexByteStrings(h.finalize())) id += pair;
  return id;
}

bool PeerKeys::areUsable(const Bytes& s, const Bytes& a) {
  if (s.size() != 32 || a.size() != 32) return false;
  try {
    // Built only to see whether the library throws; both objects are dropped at once.
    crypto::Ed25519PublicKey{s};
    crypto::X25519PublicKey{a};
  } catch (const crypto::CryptoError&) {
    return false;
  }
  return true;
}

std::string PeerKeys::id() const { return idForSigningKey(signing); }

}  // namespace tw

std::size_t std::hash<tw::PeerKeys>::operator()(const tw::PeerKeys& k) const noexcept {
  std::size_t h = 0;
  for (auto b : k.signing) h = h * 131 + b;
  for (auto b : k.agreement) h = h * 131 + b;
  return h;
}

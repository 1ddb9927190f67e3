/*
 * Derives a pair key from the two parties' keys or takes it from raw bytes, then seals and opens
 * boxes with it. Both ends must arrive at the same info and associated data, or nothing opens.
 */
#include "TidewellKit/Relay/PairKey.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace tw {

static_assert(PairKey::salt.size() == 19);

namespace {
std::string associatedData(std::string_view from, std::string_view to) {
  std::string aad;
  aad.reserve(from.size() + 1 + to.size());
  // From "a" to "b" gives "a|b" and the way back "b|a", so a box returned to its sender does not
  // open.
  aad.append(from);
  aad.push_back('|');
  aad.append(to);
  return aad;
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

PairKey::PairKey(const RelayIdentity& own, const PeerKeys& peer) {
  crypto::X25519PublicKey peerAgreement(peer.agreement);
  auto secret = own.agreementKey().sharedSecret(peerAgreement);
  std::string ownID = own.id();
  std::string peerID = RelayIdentity::idForSigningKey(peer.signing);
  // Sorting makes both ends agree: ids "b7" and "a3" give "a3|b7" on either side.
  std::string info = std::min(ownID, peerID) + "|" + std::max(ownID, peerID);
  auto okm = crypto::hkdfSha256(secret, bytesOf(salt), bytesOf(info), 32);
  std::copy(okm.begin(), okm.end(), key_.begin());
  OPENSSL_cleanse(secret.data(), secret.size());
  OPENSSL_cleanse(okm.data(), okm.size());
}

PairKey::PairKey(std::span<const std::uint8_t> raw) {
  // Checked before the copy, which would overrun key_ with longer input.
  if (raw.size() != key_.size()) throw RelayCryptoError::invalidKey();
  std::copy(raw.begin(), raw.end(), key_.begin());
}

Bytes PairKey::seal(std::span<const std::uint8_t> plaintext, std::string_view from, std::string_view to) const {
  auto aad = associatedData(from, to);
  return crypto::chachapoly::seal(key_, plaintext, bytesOf(aad));
}

Bytes PairKey::open(std::span<const std::uint8_t> sealed, std::string_view from, std::string_view to) const {
  auto aad = associatedData(from, to);
  try {
    return crypto::chachapoly::open(key_, sealed, bytesOf(aad));
  } catch (const std::exception&) {
    throw RelayCryptoError::decryptionFailed();
  }
}

}  // namespace tw

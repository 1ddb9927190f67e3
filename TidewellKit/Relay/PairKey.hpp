#pragma once
#include <functional>
#include <span>
#include <string_view>

#include "TidewellKit/Models/PeerKeys.hpp"
#include "TidewellKit/Relay/RelayIdentity.hpp"
#include "TidewellKit/Support/Crypto.hpp"

namespace tw {

// The symmetric key that one participant shares with one peer. Each side derives it alone:
// X25519 of the own agreement key and the peer's, then HKDF-SHA256 with a fixed salt and the two
// peer ids in ascending order as info. Boxes are ChaCha20-Poly1305 in the combined form (nonce,
// ciphertext, tag), bound to their direction by "<from id>|<to id>" as associated data.
class PairKey {
 public:
  // The same in the Mac application and in every device app.
  static constexpr std::string_view salt = "tidewell-pair-key-1";

  // Fails with the library's crypto::CryptoError when the peer's agreement key is unusable.
  PairKey(const RelayIdentity& own, const PeerKeys& peer);
  // Exactly 32 bytes, else RelayCryptoError::invalidKey.
  explicit PairKey(std::span<const std::uint8_t> rawRepresentation);

  Bytes rawRepresentation() const { return Bytes(key_.begin(), key_.end()); }
  const crypto::RawKey& key() const { return key_; }

  // Nonce (12 random bytes), ciphertext, tag (16 bytes): always 28 bytes longer than the plaintext.
  Bytes seal(std::span<const std::uint8_t> plaintext, std::string_view from, std::string_view to) const;
  // Any failure (too short, wrong key, wrong or swapped ids, damaged bytes) is
  // RelayCryptoError::decryptionFailed.
  Bytes open(std::span<const std::uint8_t> sealed, std::string_view from, std::string_view to) const;

  friend bool operator==(const PairKey& a, const PairKey& b) { return crypto::constantTimeEqual(a.key_, b.key_); }

 private:
  crypto::RawKey key_{};
};

}  // namespace tw

template <>
struct std::hash<tw::PairKey> {
  std::size_t operator()(const tw::PairKey& k) const noexcept {
    std::size_t h = 0;
    for (auto b : k.key()) h = h * 131 + b;
    return h;
  }
};

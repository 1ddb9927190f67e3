#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "TidewellKit/Models/PeerKeys.hpp"
#include "TidewellKit/Relay/RelayCryptoError.hpp"
#include "TidewellKit/Support/Crypto.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace tw {

// A participant's long-lived relay identity: an Ed25519 signing key (login, not-paired notices) and
// an X25519 agreement key (pair keys). Others know it by its peer id, the lower-case hexadecimal
// SHA-256 of the raw signing public key.
class RelayIdentity {
 public:
  // Signed before the relay server's login nonce; the relay server uses the same label.
  static constexpr std::string_view loginPrefix = "tidewell-relay-login:";
  // The keychain account and label of a stored identity.
  static constexpr std::string_view keychainAccount = "identity";
  static constexpr std::string_view keychainLabel = "Larkspire device keys";
  // The keychain service of the Mac's own identity.
  static constexpr std::string_view macKeychainService = "app.larkspire.LarkspireServer.relay-identity";

  // Two freshly generated keys.
  RelayIdentity();
  // 64 bytes: the signing key's 32 raw bytes, then the agreement key's. Any other length fails with
  // RelayCryptoError::invalidKey; a raw key the library refuses fails with its crypto::CryptoError.
  explicit RelayIdentity(std::span<const std::uint8_t> rawRepresentation);

  Bytes rawRepresentation() const;
  const crypto::Ed25519PrivateKey& signingKey() const { return signingKey_; }
  const crypto::X25519PrivateKey& agreementKey() const { return agreementKey_; }
  // Own peer id (64 lower-case hexadecimal characters).
  const std::string& id() const { return id_; }
  PeerKeys publicKeys() const;

  // Ed25519 signature over the UTF-8 bytes of loginPrefix followed directly by the nonce as received.
  Bytes authSignature(std::string_view nonce) const;

  // Peer id of any byte string taken as a raw signing public key; the length is not checked.
  static std::string idForSigningKey(std::span<const std::uint8_t> signingPublicKey);

  // The stored identity; nothing when absent, unreadable, or not a valid raw form. Never fails.
  static std::optional<RelayIdentity> load(const std::string& service,
                                           const std::optional<std::string>& accessGroup = std::nullopt);
  // The stored identity, or a new one that is stored first. A keychain failure is a
  // TWKeychain::KeychainError; a stored item that is no valid raw form fails (invalidKey) and is
  // left as it is, and no new identity replaces it.
  static RelayIdentity loadOrCreate(const std::string& service,
                                    const std::optional<std::string>& accessGroup = std::nullopt);

 private:
  RelayIdentity(crypto::Ed25519PrivateKey signing, crypto::X25519PrivateKey agreement);

  crypto::Ed25519PrivateKey signingKey_;
  crypto::X25519PrivateKey agreementKey_;
  std::string id_;
};

// The peer keys of another participant from their raw keys, checked as a constructor would check them:
// throws RelayCryptoError::invalidKey unless both are 32-byte keys the library accepts.
PeerKeys validatedPeerKeys(Bytes signing, Bytes agreement);

}  // namespace tw

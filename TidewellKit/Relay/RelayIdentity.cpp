/*
 * Holds the two private keys of a participant, derives the peer id and public keys from them,
 * signs the login nonce, and stores the pair in the keychain as one 64-byte value. The public
 * constructors both end in the private one, which computes the id once. load and loadOrCreate read
 * the same keychain account but treat failures differently: the first hides them, the second
 * passes them on.
 */
#include "TidewellKit/Relay/RelayIdentity.hpp"

#include <openssl/crypto.h>

#include "TidewellKit/Relay/RelayCryptoError.hpp"
#include "TidewellKit/Relay/TWKeychain.hpp"
#include "TidewellKit/Support/Crypto.hpp"
#include "BuildConfig.hpp"

namespace tw {

// The prefix is part of the signed bytes, so changing it changes every login signature; this stops
// the build if its length changes.
static_assert(RelayIdentity::loginPrefix.size() == 21);
static_assert(RelayIdentity::macKeychainService.starts_with(build_config::vendorPrefix));

namespace {
crypto::Ed25519PrivateKey signingPart(std::span<const std::uint8_t> raw) {
  // Must come before first(32), which is undefined on a shorter span. Both helpers check because
  // the order in which the constructor's arguments are evaluated is not fixed.
  if (raw.size() != 64) throw RelayCryptoError::invalidKey();
  return crypto::Ed25519PrivateKey(raw.first(32));
}
crypto::X25519PrivateKey agreementPart(std::span<const std::uint8_t> raw) {
  if (raw.size() != 64) throw RelayCryptoError::invalidKey();
  return crypto::X25519PrivateKey(raw.last(32));
}
}  // namespace

RelayIdentity::RelayIdentity() : RelayIdentity(crypto::Ed25519PrivateKey(), crypto::X25519PrivateKey()) {}

RelayIdentity::RelayIdentity(std::span<const std::uint8_t> raw) : RelayIdentity(signingPart(raw), agreementPart(raw)) {}

// id_ is computed from signingKey_, so it must stay declared after it in the class: members are
// initialised in declaration order.
RelayIdentity::RelayIdentity(crypto::Ed25519PrivateKey signing, crypto::X25519PrivateKey agreement)
    : signingKey_(std::move(signing)),
      agreementKey_(std::move(agreement)),
      id_(idForSigningKey(signingKey_.publicKey().rawRepresentation())) {}

// The exact inverse of the 64-byte constructor. The result contains both private keys, so the
// caller should wipe it after use, as loadOrCreate does.
Bytes RelayIdentity::rawRepresentation() const {
  Bytes raw;
  raw.reserve(64);
  const auto& s = signingKey_.rawRepresentation();
  const auto& a = agreementKey_.rawRepresentation();
  raw.insert(raw.end(), s.begin(), s.end());
  raw.insert(raw.end(), a.begin(), a.end());
  return raw;
}

PeerKeys RelayIdentity::publicKeys() const {
  const auto& s = signingKey_.publicKey().rawRepresentation();
  const auto& a = agreementKey_.publicKey().rawRepresentation();
  return PeerKeys{.signing = Bytes(s.begin(), s.end()), .agreement = Bytes(a.begin(), a.end())};
}

// For the nonce "abc" the signed text is "tidewell-relay-login:abc", 24 bytes with no separator or
// terminator added.
Bytes RelayIdentity::authSignature(std::string_view nonce) const {
  std::string text;
  text.reserve(loginPrefix.size() + nonce.size());
  text.append(loginPrefix);
  text.append(nonce);
  return signingKey_.signature(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string RelayIdentity::idForSigningKey(std::span<const std::uint8_t> signingPublicKey) {
  return PeerKeys::idForSigningKey(signingPublicKey);
}

PeerKeys validatedPeerKeys(Bytes s, Bytes a) {
  if (!PeerKeys::areUsable(s, a)) throw RelayCryptoError::invalidKey();
  return PeerKeys{.signing = std::move(s), .agreement = std::move(a)};
}

std::optional<RelayIdentity> RelayIdentity::load(const std::string& service,
                                                 const std::optional<std::string>& accessGroup) {
  // An absent item, a keychain error and a malformed item all give the same empty result, so it is
  // no proof that no identity is stored.
  try {
    auto stored = TWKeychain::load(service, std::string(keychainAccount), accessGroup);
    if (!stored) return std::nullopt;
    RelayIdentity identity(*stored);
    OPENSSL_cleanse(stored->data(), stored->size());
    return identity;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

RelayIdentity RelayIdentity::loadOrCreate(const std::string& service, const std::optional<std::string>& accessGroup) {
  auto stored = TWKeychain::load(service, std::string(keychainAccount), accessGroup);
  if (stored) {
    RelayIdentity identity(*stored);
    // Wiped only after the keys have been built from it; OPENSSL_cleanse is used because a plain
    // memset may be optimised away.
    OPENSSL_cleanse(stored->data(), stored->size());
    return identity;
  }
  RelayIdentity identity;
  auto raw = identity.rawRepresentation();
  // Saving comes before returning, so a failed save never hands out an identity that would be lost
  // on the next start. The raw keys are wiped on both paths.
  try {
    TWKeychain::save(raw, service, std::string(keychainAccount), accessGroup, std::string(keychainLabel));
  } catch (...) {
    OPENSSL_cleanse(raw.data(), raw.size());
    throw;
  }
  OPENSSL_cleanse(raw.data(), raw.size());
  return identity;
}

}  // namespace tw

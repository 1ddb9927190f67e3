/*
 * Moves pair keys in and out of the keychain under one service. Keychain errors pass through save
 * and remove, while load turns exceptions into an empty result.
 */
#include "TidewellKit/Relay/PairKeyStore.hpp"

#include <openssl/crypto.h>

#include "BuildConfig.hpp"
#include "TidewellKit/Relay/TWKeychain.hpp"

namespace tw {

// Changing the service or the configured prefix alone stops the build.
static_assert(PairKeyStore::service.starts_with(build_config::vendorPrefix));

void PairKeyStore::save(const PairKey& key, const std::string& peerID, const std::optional<std::string>& accessGroup) {
  auto raw = key.rawRepresentation();
  try {
    TWKeychain::save(raw, std::string(service), peerID, accessGroup, std::string(label));
  } catch (...) {
    // The plain copy is wiped on the failing path too.
    OPENSSL_cleanse(raw.data(), raw.size());
    throw;
  }
  OPENSSL_cleanse(raw.data(), raw.size());
}

std::optional<PairKey> PairKeyStore::load(const std::string& peerID, const std::optional<std::string>& accessGroup) {
  try {
    auto raw = TWKeychain::load(std::string(service), peerID, accessGroup);
    if (!raw) return std::nullopt;
    // Throws for an item of the wrong length, which ends as nullopt below.
    PairKey key(*raw);
    OPENSSL_cleanse(raw->data(), raw->size());
    return key;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void PairKeyStore::remove(const std::string& peerID, const std::optional<std::string>& accessGroup) {
  TWKeychain::remove(std::string(service), peerID, accessGroup);
}

}  // namespace tw

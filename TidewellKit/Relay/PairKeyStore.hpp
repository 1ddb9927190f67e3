#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "TidewellKit/Relay/PairKey.hpp"

namespace tw {

// Pair keys kept in the keychain, one item per peer id (the account), optionally in an access group.
struct PairKeyStore {
  static constexpr std::string_view service = "app.larkspire.Larkspire.pair-keys";
  static constexpr std::string_view label = "Larkspire pair key";

  // Throws TWKeychain::KeychainError.
  static void save(const PairKey& key, const std::string& peerID,
                   const std::optional<std::string>& accessGroup = std::nullopt);
  // Nothing when absent, unreadable, or not a 32-byte key; never fails.
  static std::optional<PairKey> load(const std::string& peerID,
                                     const std::optional<std::string>& accessGroup = std::nullopt);
  // A missing item is no failure; any other failure is a TWKeychain::KeychainError, so a caller
  // never believes a key gone that is still stored.
  static void remove(const std::string& peerID, const std::optional<std::string>& accessGroup = std::nullopt);
};

}  // namespace tw

#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Platform/SecretStore.hpp"
#include "TidewellKit/Support/Error.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace tw {

// Small secrets of the relay layer (identity keys, pair keys) as items of the user's secret store.
// Items live in the primary store: the Secret Service when one answers on the session bus, else
// files in the data folder. When the Secret Service is primary, an item found only in the file
// store (where earlier runs kept it) is moved across by the first load that needs it.
// The operations never log, never retry and keep nothing in memory between calls.
class TWKeychain {
 public:
  class KeychainError : public Error {
   public:
    explicit KeychainError(platform::SecretStatus status);
    platform::SecretStatus status() const { return status_; }
    friend bool operator==(const KeychainError& a, const KeychainError& b) { return a.status_ == b.status_; }

   private:
    platform::SecretStatus status_;
  };

  struct Stores {
    std::shared_ptr<platform::SecretStore> primary;
    std::shared_ptr<platform::SecretStore> legacy;  // none: nothing to move
  };

  // Updates the data of an existing item (its label stays), else adds one with the label.
  static void save(std::span<const std::uint8_t> data, const std::string& service, const std::string& account,
                   const std::optional<std::string>& accessGroup = std::nullopt,
                   const std::optional<std::string>& label = std::nullopt);
  // The item's data, or nothing when there is no item.
  static std::optional<Bytes> load(const std::string& service, const std::string& account,
                                   const std::optional<std::string>& accessGroup = std::nullopt);
  // Removes the item from both stores; a missing item is no failure.
  static void remove(const std::string& service, const std::string& account,
                     const std::optional<std::string>& accessGroup = std::nullopt);

  // The stores the operations use. The first use picks defaultStores() unless useStores() came first.
  static Stores stores();
  // Replaces the stores for the rest of the process (tests, stand-ins).
  static void useStores(Stores stores);
  // The Secret Service (with the file store as legacy) when one answers, else the file store alone.
  // LARKSPIRE_KEYCHAIN=file forces the file store (the test main sets it so that no test touches a
  // user's real keyring).
  static Stores defaultStores();
  // $XDG_DATA_HOME/LarkspireServer/Keychain
  static std::filesystem::path defaultFileStoreFolder();
};

}  // namespace tw

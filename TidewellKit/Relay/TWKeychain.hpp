#pragma once
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Platform/SecretStore.hpp"
#include "Platform/DefaultSecretStore.hpp"
#include "TidewellKit/Support/Error.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace tw {

// Small secrets of the relay layer (identity keys, pair keys) as items of the user's secret store.
// Items live in the primary store of the stores the kit is given (useStores(); the program passes
// platform::makeDefaultSecretStore(): the Secret Service, else files in the data folder). When a
// legacy store is given, an item found only in the file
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

  using Stores = platform::SecretStores;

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

  // The stores the operations use: the last ones given to useStores(). Before any,
  // every operation fails with KeychainError(serviceUnavailable).
  static Stores stores();
  // Gives the kit its stores for the rest of the process (the program: platform::makeDefaultSecretStore();
  // tests and stand-ins: their own).
  static void useStores(Stores stores);
};

}  // namespace tw

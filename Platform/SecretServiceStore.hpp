#pragma once
#include <memory>

#include "Platform/SecretStore.hpp"

namespace platform {

// Secrets as items of the Secret Service (gnome-keyring, KeePassXC, ...) on the session D-Bus, in
// the default collection. Items carry the attributes "service", "account" and "accessGroup" under
// the schema "app.larkspire.Keychain"; an item without a label has the empty label. The store never
// unlocks a locked keyring (that would wait for a prompt): it answers collectionLocked instead.
class SecretServiceStore : public SecretStore {
 public:
  // The store when a Secret Service answers and has a default collection, else nothing.
  static std::shared_ptr<SecretServiceStore> connect();
  ~SecretServiceStore() override;

  SecretStatus find(const SecretQuery& query, SecretItem& item) override;
  SecretStatus update(const SecretQuery& query, std::span<const std::uint8_t> data) override;
  SecretStatus add(const SecretQuery& query, std::span<const std::uint8_t> data,
                   const std::optional<std::string>& label) override;
  SecretStatus remove(const SecretQuery& query) override;

 private:
  explicit SecretServiceStore(void* service);
  void* service_;  // SecretService*, one reference held
};

}  // namespace platform

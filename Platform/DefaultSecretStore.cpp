/*
 * Chooses the secret store when called: the file store if forced or if no Secret Service connects,
 * else the service with the file store as legacy.
 */
#include "Platform/DefaultSecretStore.hpp"

#include <cstdlib>
#include <string_view>

#include "Platform/FileSecretStore.hpp"
#include "Platform/FileSystem.hpp"
#include "Platform/SecretServiceStore.hpp"

namespace platform {

std::filesystem::path defaultFileSecretStoreFolder() { return dataHome() / "LarkspireServer" / "Keychain"; }

SecretStores makeDefaultSecretStore() {
  auto files = std::make_shared<FileSecretStore>(defaultFileSecretStoreFolder());
  const char* forced = std::getenv("LARKSPIRE_KEYCHAIN");
  // Decided before connect, so forcing the file store leaves the Secret Service uncontacted; other
  // values of the variable are ignored.
  if (forced && std::string_view(forced) == "file") return {.primary = files, .legacy = nullptr};
  if (auto service = SecretServiceStore::connect()) return {.primary = service, .legacy = files};
  return {.primary = files, .legacy = nullptr};
}

}  // namespace platform

#pragma once
// The composition root's choice of secret store: which backend holds the user's secrets on this
// machine. The kit (TWKeychain) takes the stores it is given and chooses nothing itself.
#include <filesystem>
#include <memory>

#include "Platform/SecretStore.hpp"

namespace platform {

struct SecretStores {
  std::shared_ptr<SecretStore> primary;
  std::shared_ptr<SecretStore> legacy;  // none: nothing to move
};

// The Secret Service (with the file store as legacy) when one answers on the session bus, else the
// file store alone. LARKSPIRE_KEYCHAIN=file forces the file store (the test main sets it so that no
// test touches a user's real keyring).
SecretStores makeDefaultSecretStore();

// $XDG_DATA_HOME/LarkspireServer/Keychain
std::filesystem::path defaultFileSecretStoreFolder();

}  // namespace platform

#pragma once
#include <memory>

#include "Platform/MemorySecretStore.hpp"
#include "TidewellKit/Relay/TWKeychain.hpp"

namespace larktest {

// Points TWKeychain at two in-memory stores for one test and back at the default afterwards.
struct ScopedMemoryKeychain {
  std::shared_ptr<platform::MemorySecretStore> primary = std::make_shared<platform::MemorySecretStore>();
  std::shared_ptr<platform::MemorySecretStore> legacy = std::make_shared<platform::MemorySecretStore>();
  ScopedMemoryKeychain() { tw::TWKeychain::useStores({.primary = primary, .legacy = legacy}); }
  ~ScopedMemoryKeychain() { tw::TWKeychain::useStores(platform::makeDefaultSecretStore()); }
};

}  // namespace larktest

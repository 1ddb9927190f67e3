#pragma once
#include <map>
#include <mutex>
#include <tuple>

#include "Platform/SecretStore.hpp"

namespace platform {

// Secrets in memory: a stand-in for tests and for programs that must not persist keys. Each
// operation can be made to fail with a chosen status.
class MemorySecretStore : public SecretStore {
 public:
  SecretStatus find(const SecretQuery& query, SecretItem& item) override;
  SecretStatus update(const SecretQuery& query, std::span<const std::uint8_t> data) override;
  SecretStatus add(const SecretQuery& query, std::span<const std::uint8_t> data,
                   const std::optional<std::string>& label) override;
  SecretStatus remove(const SecretQuery& query) override;

  // Failures to answer instead of doing the work (success = work normally).
  SecretStatus failFind = secret_status::success;
  SecretStatus failUpdate = secret_status::success;
  SecretStatus failAdd = secret_status::success;
  SecretStatus failRemove = secret_status::success;

  std::optional<SecretItem> item(const SecretQuery& query) const;
  std::size_t count() const;

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  static Key keyOf(const SecretQuery& q);
  mutable std::mutex mutex_;  // the double may be shared by test threads
  std::map<Key, SecretItem> items_;
};

}  // namespace platform

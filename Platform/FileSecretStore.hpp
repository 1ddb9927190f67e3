#pragma once
#include <filesystem>

#include "Platform/SecretStore.hpp"

namespace platform {

// Secrets as files: one file per item in a folder of mode 0700, each file of mode 0600, written
// atomically so that a crash leaves the old item or the new one, never half of either. The file
// name encodes the address (no input can reach outside the folder).
class FileSecretStore : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path folder);

  SecretStatus find(const SecretQuery& query, SecretItem& item) override;
  SecretStatus update(const SecretQuery& query, std::span<const std::uint8_t> data) override;
  SecretStatus add(const SecretQuery& query, std::span<const std::uint8_t> data,
                   const std::optional<std::string>& label) override;
  SecretStatus remove(const SecretQuery& query) override;

  const std::filesystem::path& folder() const { return folder_; }
  // The file that holds the item at this address, or nothing when the address is too long.
  std::optional<std::filesystem::path> fileFor(const SecretQuery& query) const;

 private:
  SecretStatus write(const std::filesystem::path& file, const SecretItem& item);
  SecretStatus read(const std::filesystem::path& file, SecretItem& item);

  std::filesystem::path folder_;
};

}  // namespace platform

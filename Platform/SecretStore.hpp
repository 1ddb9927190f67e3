#pragma once
// Small secrets (keys) kept outside the process: the interface, its status codes, and what the
// Linux backends have in common. Items are addressed by (service, account, access group); an item
// without an access group is a different address from one with a group, and an empty group is the
// same as none.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

// Status codes of every secret-store operation. 0 and -25300 carry the meanings the callers rely on
// (success, no such item); the rest are this layer's own, one per way a backend can fail.
using SecretStatus = std::int32_t;
namespace secret_status {
inline constexpr SecretStatus success = 0;
inline constexpr SecretStatus itemNotFound = -25300;
inline constexpr SecretStatus duplicateItem = -26100;
inline constexpr SecretStatus serviceUnavailable = -26101;  // no Secret Service answers on the session bus
inline constexpr SecretStatus collectionLocked = -26102;    // the keyring is locked
inline constexpr SecretStatus serviceFailed = -26103;       // the Secret Service refused the call
inline constexpr SecretStatus folderUnusable = -26110;      // the key folder is missing, not ours, or not private
inline constexpr SecretStatus readFailed = -26111;
inline constexpr SecretStatus writeFailed = -26112;
inline constexpr SecretStatus deleteFailed = -26113;
inline constexpr SecretStatus itemDamaged = -26114;     // a stored item that does not parse
inline constexpr SecretStatus invalidAddress = -26115;  // service, account or group too long to address
}  // namespace secret_status

// The text for a status, or nothing when this layer does not know it.
std::optional<std::string> secretStatusMessage(SecretStatus status);

struct SecretQuery {
  std::string service;
  std::string account;
  std::optional<std::string> accessGroup;
};

struct SecretItem {
  std::vector<std::uint8_t> data;
  std::optional<std::string> label;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // success with the item filled in, itemNotFound, or a failure.
  virtual SecretStatus find(const SecretQuery& query, SecretItem& item) = 0;
  // Replaces the data of an existing item and keeps its label; itemNotFound when there is none.
  virtual SecretStatus update(const SecretQuery& query, std::span<const std::uint8_t> data) = 0;
  // Adds a new item; duplicateItem when one exists at that address.
  virtual SecretStatus add(const SecretQuery& query, std::span<const std::uint8_t> data,
                           const std::optional<std::string>& label) = 0;
  // itemNotFound when there is nothing to remove.
  virtual SecretStatus remove(const SecretQuery& query) = 0;
};

}  // namespace platform

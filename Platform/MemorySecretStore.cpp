/*
 * Keeps secrets in a map under one mutex, addressed by service, account and access group. The four
 * store operations first look at their own preset failure and, if one is set, return it without
 * touching the map; item and count ignore the presets, so the contents can be checked even then.
 */
#include "Platform/MemorySecretStore.hpp"

namespace platform {

MemorySecretStore::Key MemorySecretStore::keyOf(const SecretQuery& q) {
  // A query without an access group and one with an empty group give the same key.
  return {q.service, q.account, q.accessGroup.value_or("")};
}

SecretStatus MemorySecretStore::find(const SecretQuery& query, SecretItem& item) {
  // The preset is read before the mutex is taken, so the lock does not cover changes to it.
  if (failFind != secret_status::success) return failFind;
  std::lock_guard lock(mutex_);
  auto it = items_.find(keyOf(query));
  if (it == items_.end()) return secret_status::itemNotFound;
  item = it->second;
  return secret_status::success;
}

SecretStatus MemorySecretStore::update(const SecretQuery& query, std::span<const std::uint8_t> data) {
  if (failUpdate != secret_status::success) return failUpdate;
  std::lock_guard lock(mutex_);
  auto it = items_.find(keyOf(query));
  if (it == items_.end()) return secret_status::itemNotFound;
  // Only the bytes are replaced; the label from add stays.
  it->second.data.assign(data.begin(), data.end());
  return secret_status::success;
}

SecretStatus MemorySecretStore::add(const SecretQuery& query, std::span<const std::uint8_t> data,
                                    const std::optional<std::string>& label) {
  if (failAdd != secret_status::success) return failAdd;
  std::lock_guard lock(mutex_);
  // try_emplace leaves an existing entry as it was, so a duplicate add changes neither data nor
  // label.
  auto [it, inserted] =
      items_.try_emplace(keyOf(query), SecretItem{.data = {data.begin(), data.end()}, .label = label});
  return inserted ? secret_status::success : secret_status::duplicateItem;
}

SecretStatus MemorySecretStore::remove(const SecretQuery& query) {
  if (failRemove != secret_status::success) return failRemove;
  std::lock_guard lock(mutex_);
  return items_.erase(keyOf(query)) ? secret_status::success : secret_status::itemNotFound;
}

std::optional<SecretItem> MemorySecretStore::item(const SecretQuery& query) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(keyOf(query));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemorySecretStore::count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace platform

#include "TidewellKit/Relay/TWKeychain.hpp"

#include <mutex>


namespace tw {

namespace {

namespace st = platform::secret_status;

std::string describeStatus(platform::SecretStatus status) {
  auto message = platform::secretStatusMessage(status);
  return "Keychain error " + std::to_string(status) + ": " + (message ? *message : "unknown");
}

// The stores the process gave the kit; guarded because any thread may call.
std::mutex storesMutex;
std::optional<TWKeychain::Stores> chosenStores;

platform::SecretQuery baseQuery(const std::string& service, const std::string& account,
                                const std::optional<std::string>& accessGroup) {
  return {.service = service, .account = account, .accessGroup = accessGroup};
}

platform::SecretQuery legacyQuery(const std::string& service, const std::string& account) {
  return {.service = service, .account = account, .accessGroup = std::nullopt};
}

// Update, else add: one status.
platform::SecretStatus store(platform::SecretStore& s, const platform::SecretQuery& q,
                             std::span<const std::uint8_t> data, const std::optional<std::string>& label) {
  auto status = s.update(q, data);
  if (status == st::itemNotFound) return s.add(q, data, label);
  return status;
}

}  // namespace

TWKeychain::KeychainError::KeychainError(platform::SecretStatus status)
    : Error(describeStatus(status)), status_(status) {}

TWKeychain::Stores TWKeychain::stores() {
  std::lock_guard lock(storesMutex);
  if (!chosenStores || !chosenStores->primary) throw KeychainError(platform::secret_status::serviceUnavailable);
  return *chosenStores;
}

void TWKeychain::useStores(Stores s) {
  std::lock_guard lock(storesMutex);
  chosenStores = std::move(s);
}

void TWKeychain::save(std::span<const std::uint8_t> data, const std::string& service, const std::string& account,
                      const std::optional<std::string>& accessGroup, const std::optional<std::string>& label) {
  auto s = stores();
  auto status = store(*s.primary, baseQuery(service, account, accessGroup), data, label);
  if (status != st::success) throw KeychainError(status);
}

std::optional<Bytes> TWKeychain::load(const std::string& service, const std::string& account,
                                      const std::optional<std::string>& accessGroup) {
  auto s = stores();
  auto base = baseQuery(service, account, accessGroup);
  platform::SecretItem item;
  auto status = s.primary->find(base, item);
  if (status == st::success) return std::move(item.data);
  if (status != st::itemNotFound) throw KeychainError(status);
  if (!s.legacy) return std::nullopt;

  auto legacy = legacyQuery(service, account);
  platform::SecretItem old;
  status = s.legacy->find(legacy, old);
  if (status == st::itemNotFound) return std::nullopt;
  if (status != st::success) throw KeychainError(status);

  // Move it across: the new copy must exist before the old one goes, so that no failure can leave
  // the secret only in memory. A failed store leaves the legacy item as it was.
  status = store(*s.primary, base, old.data, old.label);
  if (status != st::success) throw KeychainError(status);
  s.legacy->remove(legacy);  // the item is safe in the primary store whatever this answers
  return std::move(old.data);
}

void TWKeychain::remove(const std::string& service, const std::string& account,
                        const std::optional<std::string>& accessGroup) {
  auto s = stores();
  auto status = s.primary->remove(baseQuery(service, account, accessGroup));
  if (status != st::success && status != st::itemNotFound) throw KeychainError(status);
  if (s.legacy) s.legacy->remove(legacyQuery(service, account));
}

}  // namespace tw

/*
 * Derives the host identifier by hashing a fixed prefix plus a source string, which is the
 * platform's UUID or else a stored random one.
 */
#include "LarkspireServer/Host/HostIdentifier.hpp"

#include <array>

#include "LarkspireServer/Host/UserDefaults.hpp"
#include "Platform/MachineId.hpp"
#include "TidewellKit/Support/Crypto.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace lark {

std::string fallbackHostID(UserDefaults& defaults) {
  // A stored value wins, so the random UUID survives restarts and the identifier stays stable.
  if (auto stored = defaults.string(defaults_key::fallbackHostID)) return *stored;
  auto id = tw::Uuid::random().string();
  defaults.set(defaults_key::fallbackHostID, id);
  return id;
}

std::string makeHostID(const std::optional<std::string>& platformUUID, UserDefaults& defaults) {
  std::string source = platformUUID ? *platformUUID : fallbackHostID(defaults);
  // Changing this prefix would give the same computer a different identifier.
  auto digest = tw::crypto::sha256(tw::toBytes("Tidewell host " + source));
  std::array<std::uint8_t, 16> bytes{};
  // SHA-256 gives 32 bytes; the last 16 are dropped.
  std::copy_n(digest.begin(), 16, bytes.begin());
  return tw::Uuid(bytes).string();
}

const std::string& hostID() {
  static const std::string id = makeHostID(platform::machineID(), UserDefaults::standard());
  return id;
}

}  // namespace lark

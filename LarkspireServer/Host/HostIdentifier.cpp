#include "LarkspireServer/Host/HostIdentifier.hpp"

#include <array>

#include "BuildConfig.hpp"
#include "LarkspireServer/Host/UserDefaults.hpp"
#include "Platform/MachineId.hpp"
#include "TidewellKit/Support/Crypto.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace lark {

std::string fallbackHostID(UserDefaults& defaults) {
  if (auto stored = defaults.string(defaults_key::fallbackHostID)) return *stored;
  auto id = tw::Uuid::random().string();
  defaults.set(defaults_key::fallbackHostID, id);
  return id;
}

std::string makeHostID(const std::optional<std::string>& platformUUID, UserDefaults& defaults) {
  std::string source = platformUUID ? *platformUUID : fallbackHostID(defaults);
  auto digest = tw::crypto::sha256(tw::toBytes("Tidewell host " + source));
  std::array<std::uint8_t, 16> bytes{};
  std::copy_n(digest.begin(), 16, bytes.begin());
  return tw::Uuid(bytes).string();
}

const std::string& hostID() {
  static const std::string id = makeHostID(platform::machineID(), UserDefaults::standard());
  return id;
}

const InfoDictionary& mainBundleInfo() {
  static const InfoDictionary info{
      {"CFBundleIdentifier", std::string(build_config::vendorPrefix) + ".LarkspireServer"},
      {"CFBundleShortVersionString", std::string(build_config::shortVersion)},
      {"CFBundleVersion", std::string(build_config::buildNumber)},
      {"TWRelayURL", std::string(build_config::relayURL)},
      {"TWCloudKitContainerID", std::string(build_config::cloudKitContainerID)},
      {"TWTeamID", std::string(build_config::teamID)},
      {"TWUpdateURL", std::string(build_config::updateURL)},
  };
  return info;
}

std::string appVersionString(const std::optional<InfoDictionary>& info) {
  auto value = [&](const char* key) -> std::string {
    if (!info) return "?";
    auto it = info->find(key);
    return it == info->end() ? "?" : it->second;
  };
  return value("CFBundleShortVersionString") + " (" + value("CFBundleVersion") + ")";
}

std::string appVersionString() { return appVersionString(mainBundleInfo()); }

}  // namespace lark

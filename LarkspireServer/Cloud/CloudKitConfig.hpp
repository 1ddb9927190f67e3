#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LarkspireServer/Host/Bundle.hpp"

namespace lark {

// Whether this build can use iCloud: the container it names in its information dictionary
// (TWCloudKitContainerID, from CLOUDKIT_CONTAINER_ID in Config/Tidewell.xcconfig) and whether its
// entitlements (Config/Larkspire.entitlements, built into the program) allow that container.
// A plain value; nothing here fails, and it may be used on any thread.
struct CloudKitConfig {
  // Trimmed of spaces and tabs at both ends (a line break stays); empty when none is configured.
  std::string containerID;

  CloudKitConfig() = default;
  explicit CloudKitConfig(const InfoDictionary& bundle);

  // Nothing when iCloud is usable by this build, otherwise the sentence that says why not.
  std::optional<std::string> configurationProblem() const;
  // The same against a given list of entitled containers.
  std::optional<std::string> configurationProblem(const std::vector<std::string>& entitled) const;

  // The containers the program's own entitlements allow for CloudKit, in their order; empty when
  // the entitlements do not list the CloudKit service.
  static std::vector<std::string> entitledContainers();
  // The same for an entitlements property list (XML or binary); empty when it does not parse.
  static std::vector<std::string> entitledContainers(std::string_view plist);

  friend bool operator==(const CloudKitConfig&, const CloudKitConfig&) = default;
};

}  // namespace lark

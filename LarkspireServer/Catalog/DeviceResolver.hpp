#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "LarkspireServer/Catalog/DeviceMappingStore.hpp"
#include "LarkspireServer/Catalog/DeviceStore.hpp"
#include "TidewellKit/Models/DeviceInfo.hpp"
#include "TidewellKit/Protocol/SessionPayloads.hpp"
#include "TidewellKit/Support/Runtime.hpp"

namespace lark {

// Finds the device known to this Mac that a phone app installation stands for: a remembered
// mapping, else the model with the OS version, else (for a Vision Pro) the only Vision Pro. A
// single match is remembered; otherwise every known device is offered, best first, with a reason.
// Lives on the main loop and holds no state of its own; both stores outlive it.
class DeviceResolver {
 public:
  struct Resolved {
    tw::DeviceInfo device;
    // True for a match found now (and just remembered); false for a remembered mapping.
    bool autoMatched = false;
    friend bool operator==(const Resolved&, const Resolved&) = default;
  };
  struct Candidates {
    std::vector<tw::DeviceInfo> candidates;
    std::string reason;
    friend bool operator==(const Candidates&, const Candidates&) = default;
  };
  using Resolution = std::variant<Resolved, Candidates>;

  DeviceResolver(DeviceStore& devices, DeviceMappingStore& mappings);

  // Refreshes the device list first. Never fails. Reads the hello's installationID, model and
  // osVersion only.
  tw::Task<Resolution> resolve(tw::Hello hello);
  // The user's pick: looked up in the current list, else after one refresh; remembered when found.
  tw::Task<std::optional<tw::DeviceInfo>> select(std::string udid, tw::Hello hello);
  // The device remembered for an installation, without refreshing.
  std::optional<tw::DeviceInfo> deviceInfo(const std::string& installationID) const;

  // The decision on a given list, without refreshing or remembering (resolve does both).
  static Resolution decide(const std::vector<tw::DeviceInfo>& listed, const std::optional<tw::DeviceMapping>& mapping,
                           const tw::Hello& hello);
  // What a mapping stands for when its device is not listed: unreachable and paired.
  static tw::DeviceInfo deviceFromMapping(const tw::DeviceMapping& mapping);

  DeviceStore& devices;
  DeviceMappingStore& mappings;

 private:
  void remember(const std::string& installationID, const tw::DeviceInfo& device);
};

// For comparing versions: empty pieces dropped, trailing ".0" pieces dropped (one piece stays).
// 18.0 and 18 give 18, 18.1.0 gives 18.1, 0.0 gives 0, 18.01 stays 18.01.
std::string normalizedOSVersion(std::optional<std::string_view> version);

}  // namespace lark

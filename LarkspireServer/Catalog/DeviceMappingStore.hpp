#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "LarkspireServer/Host/JSONFile.hpp"
#include "LarkspireServer/Host/StoragePaths.hpp"
#include "TidewellKit/Models/DeviceInfo.hpp"
#include "TidewellKit/Support/Observable.hpp"

namespace lark {

// Which device each phone app installation stands for, as chosen earlier (device-mappings.json,
// keyed by installation ID). Lives on the main loop. Mappings are only added or replaced.
class DeviceMappingStore {
 public:
  using Mappings = std::map<std::string, tw::DeviceMapping>;

  // Starts empty; the owner loads `file` and assigns what it holds to `mappings`.
  explicit DeviceMappingStore(std::filesystem::path fileURL = deviceMappingsFileURL());
  DeviceMappingStore(const DeviceMappingStore&) = delete;
  DeviceMappingStore& operator=(const DeviceMappingStore&) = delete;

  // Assigning (set) an equal dictionary notifies nobody; assigning does not save.
  tw::Observable<Mappings> mappings;
  JSONFile<Mappings> file;

  std::optional<tw::DeviceMapping> mapping(const std::string& installationID) const;

  // Stores the mapping under its installation ID and saves the whole file, unless an equal one is
  // stored already. A failed save is logged; the mapping still holds in memory.
  void remember(const tw::DeviceMapping& mapping);
};

}  // namespace lark

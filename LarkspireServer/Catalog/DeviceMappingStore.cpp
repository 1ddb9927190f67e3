/*
 * Looks up which device an installation stands for in an observable in-memory map, and writes that
 * map to disk when a mapping is new or changed.
 */
#include "LarkspireServer/Catalog/DeviceMappingStore.hpp"

namespace lark {

DeviceMappingStore::DeviceMappingStore(std::filesystem::path fileURL) : file{std::move(fileURL)} {}

std::optional<tw::DeviceMapping> DeviceMappingStore::mapping(const std::string& installationID) const {
  auto it = mappings->find(installationID);
  if (it == mappings->end()) return std::nullopt;
  return it->second;
}

void DeviceMappingStore::remember(const tw::DeviceMapping& mapping) {
  auto it = mappings->find(mapping.installationID);
  if (it != mappings->end() && it->second == mapping) return;
  mappings.modify([&](Mappings& all) { all[mapping.installationID] = mapping; });
  // Comes after the change in memory, so the file receives the new entry.
  file.save(mappings.get());
}

}  // namespace lark

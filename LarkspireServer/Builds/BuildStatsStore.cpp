#include "LarkspireServer/Builds/BuildStatsStore.hpp"

#include "LarkspireServer/Host/StoragePaths.hpp"

namespace lark {

BuildStatsStore::BuildStatsStore(std::filesystem::path file)
    : file_{file.empty() ? buildStatsFileURL() : std::move(file)} {
  // A missing or undecodable file leaves the table empty (JSONFile logs and sets aside the latter).
  if (auto table = file_.load()) counts_ = std::move(*table);
}

std::string BuildStatsStore::key(const tw::Uuid& projectID, std::string_view scheme, std::string_view configuration,
                                 bool concreteDevice) {
  std::string k = projectID.string();
  k.append("|").append(scheme).append("|").append(configuration).append(concreteDevice ? "|device" : "|generic");
  return k;
}

std::optional<std::int64_t> BuildStatsStore::count(const std::string& key) const {
  std::lock_guard guard(lock_);
  auto it = counts_.find(key);
  if (it == counts_.end()) return std::nullopt;
  return it->second;
}

void BuildStatsStore::record(std::int64_t count, const std::string& key) {
  if (count <= 0) return;
  std::lock_guard saving(saveLock_);
  Table copy;
  {
    std::lock_guard guard(lock_);
    counts_[key] = count;
    copy = counts_;
  }
  // A failed write is logged by JSONFile; the new count stays in memory.
  file_.save(copy);
}

}  // namespace lark

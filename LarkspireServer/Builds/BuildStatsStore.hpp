#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "LarkspireServer/Host/JSONFile.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace lark {

// The task count of the last successful build per project, scheme, configuration and
// destination kind ("<PROJECT-ID>|<scheme>|<configuration>|device" or "...|generic"), kept in
// build-stats.json. Used from every build's pipeline executor, so the table sits behind a lock;
// the file is written outside it, one save at a time in the order of the records.
class BuildStatsStore {
 public:
  using Table = std::map<std::string, std::int64_t>;

  // Loads the file (build-stats.json in Application Support unless a test names another).
  explicit BuildStatsStore(std::filesystem::path file = {});

  // "<PROJECT-ID>|<scheme>|<configuration>|device" for a concrete device (local deploy), or
  // "...|generic" for the generic platform destination (over-the-air deploy).
  static std::string key(const tw::Uuid& projectID, std::string_view scheme, std::string_view configuration,
                         bool concreteDevice);

  std::optional<std::int64_t> count(const std::string& key) const;
  // Counts of 0 or less change nothing and write nothing.
  void record(std::int64_t count, const std::string& key);

  const std::filesystem::path& fileURL() const { return file_.url; }

 private:
  JSONFile<Table> file_;
  mutable std::mutex lock_;
  Table counts_;  // guarded by lock_
  // Held over a record's copy and save, so no older copy is renamed over a newer one; lookups
  // take only lock_ and never wait for the disk.
  std::mutex saveLock_;
};

}  // namespace lark

#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "LarkspireServer/Builds/BuildLogFile.hpp"
#include "LarkspireServer/Builds/BuildLogWriter.hpp"
#include "LarkspireServer/Builds/TextHash.hpp"
#include "Platform/FolderWatcher.hpp"
#include "TidewellKit/Support/Observable.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace lark {

// The build logs: one folder per project under the Logs folder, the 20 newest logs kept in each,
// and an observable list of every log. Lives on the main loop; its file-system work runs there
// synchronously and never fails loudly.
class BuildLogStore {
 public:
  static constexpr std::size_t logsKeptPerProject = 20;

  // `folder` defaults to the application's Logs folder; `now` gives the moment of a new log.
  // Without `watchFolders`, every folder is listed again at every rescan (as when the system
  // cannot watch them).
  explicit BuildLogStore(std::filesystem::path folder = {}, std::function<tw::Date()> now = {},
                         bool watchFolders = true);

  // Newest first; empty until the first reload. Only a different list notifies.
  tw::Observable<std::vector<BuildLogFile>> files;

  const std::filesystem::path& folder() const { return folder_; }

  // Creates the project's folder and a new log holding the header, prunes the folder to the 20
  // newest logs (the new one among them), updates the list as reloadProject does and returns
  // the writer.
  std::shared_ptr<BuildLogWriter> makeWriter(const tw::Uuid& buildID, const tw::Uuid& projectID,
                                             std::string_view projectName, std::string_view scheme,
                                             const std::vector<std::string>& header);
  // Lists the Logs folder and every project's folder again.
  void reload();
  // Gives the list that reload() would give, after a build of this project wrote to its folder,
  // at a cost independent of the logs of other projects: the project's folder is listed again,
  // and the Logs folder or another project's folder only when the folder watcher saw a change in
  // it (an entry added, removed, renamed, written to, or its times changed) or cannot watch it.
  void reloadProject(const tw::Uuid& projectID);
  void prune(const std::filesystem::path& folder, std::size_t keep);
  // The logs directly inside one folder, in listing order.
  static std::vector<BuildLogFile> logFiles(const std::filesystem::path& folder);

  // "<stamp>_<name part>_<first 8 of the build id>.log".
  static std::string fileName(tw::Date date, const tw::Uuid& buildID, std::string_view projectName,
                              std::string_view scheme);
  // Letters and numbers (any script) and "-" stay; every other character becomes one "_". The
  // result never holds "/" or ".", so it cannot lead out of the project's folder.
  static std::string sanitized(std::string_view text);
  // UTC "2025-03-14T09-26-53".
  static std::string stamp(tw::Date date);

 private:
  // One folder as its last listing found it.
  struct FolderScan {
    std::string path;                // the folder's path, as its logs' paths begin
    std::vector<BuildLogFile> logs;  // in listing order
  };
  // Lists again the folders that may have changed (`forced` and, with `everything`, every folder
  // in any case), then brings the list up to date.
  void rescan(const std::filesystem::path* forced, bool everything);
  // The Logs folder's own logs and its subfolders, in listing order, as one listing gives them.
  std::vector<FolderScan> listLogsFolder();
  // Watches a folder (when the store watches any); notes it among the unwatched when it cannot.
  void watch(const std::string& path);
  void merge(const std::vector<std::size_t>& changed);
  std::size_t rankOf(const BuildLogFile& file) const;

  std::filesystem::path folder_;
  std::function<tw::Date()> now_;
  bool watchFolders_;
  platform::FolderWatcher watcher_;
  // Folders that cannot be watched: listed again at every rescan.
  std::set<std::string, std::less<>> unwatched_;
  // The Logs folder first, then its subfolders in listing order: the order a rescan goes through.
  std::vector<FolderScan> scans_;
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> rank_;  // folder -> index
  bool scannedAll_ = false;
};

}  // namespace lark

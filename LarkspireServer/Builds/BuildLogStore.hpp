#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "LarkspireServer/Builds/BuildLogFile.hpp"
#include "LarkspireServer/Builds/BuildLogWriter.hpp"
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
  explicit BuildLogStore(std::filesystem::path folder = {}, std::function<tw::Date()> now = {});

  // Newest first; empty until the first reload. Only a different list notifies.
  tw::Observable<std::vector<BuildLogFile>> files;

  const std::filesystem::path& folder() const { return folder_; }

  // Creates the project's folder and a new log holding the header, prunes the folder to the 20
  // newest logs (the new one among them), rescans and returns the writer.
  std::shared_ptr<BuildLogWriter> makeWriter(const tw::Uuid& buildID, const tw::Uuid& projectID,
                                             std::string_view projectName, std::string_view scheme,
                                             const std::vector<std::string>& header);
  // Rescans the Logs folder and every project's folder.
  void reload();
  // Rescans one project's folder and takes the others as the last scan saw them (only this process
  // writes there), so the list is what reload() would give at a cost independent of the logs of
  // other projects.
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
  void reloadFolder(const std::filesystem::path& changed);
  std::vector<std::filesystem::path> folders() const;
  void setOrder(std::vector<std::filesystem::path> order);

  std::filesystem::path folder_;
  std::function<tw::Date()> now_;
  // The logs of each folder in listing order, as the last scan of that folder found them.
  std::map<std::filesystem::path, std::vector<BuildLogFile>> scanned_;
  // The folders in the order a scan goes through them.
  std::vector<std::filesystem::path> order_;
  std::unordered_map<std::string, std::size_t> rank_;  // folder path -> its place in order_
  bool scannedAll_ = false;
};

}  // namespace lark

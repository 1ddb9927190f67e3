#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/CloudDatabase.hpp"

struct sqlite3;

namespace platform {

// The cloud database on this machine. One container is one folder: "database.sqlite" (SQLite in
// WAL mode, so several processes can open it at once, each request one transaction that waits up
// to the busy time-out for another writer), "Assets/" with one file per stored asset, and
// "account.json" with the account status ({"accountStatus": "noAccount"}; a missing file means
// available). Record names and asset file names never become paths: assets are stored under names
// the database makes itself. "assets.lock" is held shared by every request that copies assets,
// from before its first copy until after its commit; each opening's first request removes the
// asset files no record names (a writer died between its copy and its commit) while it holds that
// lock alone, and leaves them while any copy runs, in this process or another.
//
// Threads: requests may come from any thread; one connection serves them in turn, the asset
// copies of uploads run outside that turn. The queue has threads of its own.
// Failures: a container folder that cannot be created or written gives permissionFailure, a
// database file that is not a database gives badDatabase, an assets lock that cannot be held
// permissionFailure (for the whole request), a missing source file of an asset
// assetFileNotFound, a stored asset file that is missing or torn assetNotAvailable, a field whose
// type differs from the stored field's invalidArguments (per record). Nothing else in the
// container is changed by a failed request.
class LocalCloudDatabase : public CloudDatabase {
 public:
  struct Options {
    std::chrono::milliseconds busyTimeout{5000};
    std::size_t queueThreads = 2;
    // An upload reports its progress after each chunk of asset bytes copied.
    std::size_t progressChunk = 4 << 20;
  };

  // The folder of one container under `root`; nothing when the identifier is not a plain folder
  // name (empty, ".", "..", or holding "/" or a NUL).
  static std::optional<std::filesystem::path> containerFolder(const std::filesystem::path& root,
                                                              const std::string& containerID);
  // $LARKSPIRE_CLOUD_DIR, else $XDG_DATA_HOME/LarkspireServer/CloudDatabase.
  static std::filesystem::path defaultRootFolder();

  // Writes the container's account file (a test or the demo signs the user out with it).
  // Throws std::system_error when it cannot be written.
  static void setAccountStatus(const std::filesystem::path& containerFolder, CloudAccountStatus status);

  // Opens nothing yet: the folder and the database are created or opened by the first request,
  // and a request that cannot open them fails with its CloudError. A container identifier that is
  // no plain folder name makes every request fail with badContainer.
  static std::shared_ptr<LocalCloudDatabase> create(const std::filesystem::path& root, const std::string& containerID,
                                                    Options options);
  static std::shared_ptr<LocalCloudDatabase> create(const std::filesystem::path& root, const std::string& containerID);
  ~LocalCloudDatabase() override;

  LocalCloudDatabase(const LocalCloudDatabase&) = delete;
  LocalCloudDatabase& operator=(const LocalCloudDatabase&) = delete;

  const std::optional<std::filesystem::path>& folder() const { return folder_; }

  CloudAccountStatus accountStatus() override;
  void saveZone(const CloudZoneID& zone) override;
  CloudModifyResult modifyRecords(const CloudModifyRequest& request) override;
  CloudRecord fetchRecord(const CloudRecordID& id) override;
  void enqueue(std::function<void()> work) override;

 private:
  struct Queue;
  struct Connection;
  LocalCloudDatabase(std::optional<std::filesystem::path> folder, std::string containerID, Options options);
  sqlite3* requireConnection();

  std::optional<std::filesystem::path> folder_;
  std::string containerID_;
  Options options_;
  std::mutex mutex_;  // one request at a time on the connection
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<Queue> queue_;
};

}  // namespace platform

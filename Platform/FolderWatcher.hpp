#pragma once
#include <set>
#include <string>
#include <unordered_map>

namespace platform {

// Tells which folders had an entry added, removed, renamed, written to, or its times or mode
// changed since the last look, so that a caller lists only those again. On Linux: inotify,
// whose events a change queues before the call that made it returns, so a look right after a
// change sees it. Changes that another machine makes on a network file system are not reported.
// Not thread-safe; one owner uses it.
class FolderWatcher {
 public:
  FolderWatcher() = default;
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Starts watching the entries of one folder (not of its subfolders); watching it again does
  // nothing. False when it cannot be watched (no such folder, no inotify, the system's limit of
  // watches reached): the caller must then look at the folder itself every time.
  bool watch(const std::string& folder);
  // Stops watching; nothing when the folder is not watched.
  void unwatch(const std::string& folder);
  bool isWatched(const std::string& folder) const { return watches_.contains(folder); }

  struct Changes {
    // Events were lost (the system's queue overflowed): any folder may have changed.
    bool lost = false;
    // Folders that changed, and watched folders that were removed or renamed themselves (they
    // are no longer watched).
    std::set<std::string, std::less<>> folders;
  };
  // What happened since the last call; never blocks.
  Changes take();

 private:
  int fd_ = -1;
  std::unordered_map<int, std::string> folders_;  // watch descriptor -> folder
  std::unordered_map<std::string, int> watches_;  // folder -> watch descriptor
};

}  // namespace platform

#include "Platform/FolderWatcher.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {

// A change of a file's times or mode alone comes as IN_ATTRIB; the writes of one file in a row are
// queued as one event.
constexpr std::uint32_t entryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
constexpr std::uint32_t selfEvents = IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

FolderWatcher::~FolderWatcher() {
  if (fd_ >= 0) ::close(fd_);
}

bool FolderWatcher::watch(const std::string& folder) {
  if (watches_.contains(folder)) return true;
  if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return false;
  const int wd = ::inotify_add_watch(fd_, folder.c_str(), entryEvents | selfEvents | IN_ONLYDIR);
  if (wd < 0) return false;
  // A folder reached under two names shares one descriptor; the newer name is the one reported.
  if (auto it = folders_.find(wd); it != folders_.end()) watches_.erase(it->second);
  folders_[wd] = folder;
  watches_[folder] = wd;
  return true;
}

void FolderWatcher::unwatch(const std::string& folder) {
  auto it = watches_.find(folder);
  if (it == watches_.end()) return;
  ::inotify_rm_watch(fd_, it->second);
  folders_.erase(it->second);
  watches_.erase(it);
}

FolderWatcher::Changes FolderWatcher::take() {
  Changes changes;
  if (fd_ < 0) return changes;
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t length = ::read(fd_, buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) break;  // EAGAIN: nothing more queued
    for (ssize_t offset = 0; offset < length;) {
      inotify_event event;
      std::memcpy(&event, buffer + offset, sizeof event);
      offset += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        changes.lost = true;
        continue;
      }
      auto it = folders_.find(event.wd);
      if (it == folders_.end()) continue;  // an event of a watch given up on
      changes.folders.insert(it->second);
      if (event.mask & (selfEvents | IN_IGNORED)) {
        // Gone or moved: the descriptor would go on reporting under a name that is no longer its.
        if (!(event.mask & IN_IGNORED)) ::inotify_rm_watch(fd_, event.wd);
        watches_.erase(it->second);
        folders_.erase(it);
      }
    }
  }
  return changes;
}

}  // namespace platform

#include "LarkspireServer/Host/WorkFolderClaim.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "LarkspireServer/Host/Logger.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace lark {

namespace fs = std::filesystem;

namespace {

// A build id exactly as a build's work directory is named: canonical and upper case.
bool isBuildID(const std::string& text) {
  auto id = tw::Uuid::parse(text);
  return id && id->string() == text;
}

bool isLeftover(const fs::directory_entry& entry) {
  const auto name = entry.path().filename().string();
  std::error_code ec;
  const auto type = entry.symlink_status(ec).type();
  if (ec) return false;
  if (type == fs::file_type::directory) return isBuildID(name);
  constexpr std::string_view prefix = "devicectl-", suffix = ".json";
  return type == fs::file_type::regular && name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix) && isBuildID(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

std::size_t removeLeftovers(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!isLeftover(*it)) continue;
    std::error_code ignored;
    if (fs::remove_all(it->path(), ignored) > 0) ++removed;
  }
  return removed;
}

int lock(int fd, int operation) {
  int rc = 0;
  do rc = ::flock(fd, operation);
  while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

WorkFolderClaim WorkFolderClaim::take(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    int error = errno;
    Logger::app().error("Could not hold the work folder {}: {}", folder.string(), std::strerror(error));
    return WorkFolderClaim(-1, 0);
  }
  std::size_t removed = 0;
  if (lock(fd, LOCK_EX | LOCK_NB) == 0) {
    // No other copy uses the folder: what is there of ours is an earlier run's.
    removed = removeLeftovers(folder);
    if (removed > 0) Logger::app().info("Removed {} leftovers of earlier runs from {}", removed, folder.string());
  }
  // From alone to shared (or waiting while another copy clears the folder). Nothing of this run is
  // in the folder yet, so another copy that clears it in between takes nothing of ours.
  if (int error = lock(fd, LOCK_SH); error != 0) {
    Logger::app().error("Could not hold the work folder {}: {}", folder.string(), std::strerror(error));
    ::close(fd);
    return WorkFolderClaim(-1, removed);
  }
  return WorkFolderClaim(fd, removed);
}

WorkFolderClaim::WorkFolderClaim(WorkFolderClaim&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), removed_(other.removed_) {}

WorkFolderClaim::~WorkFolderClaim() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace lark

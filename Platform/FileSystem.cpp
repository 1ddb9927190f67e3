/*
 * Supplies the file operations that stored state relies on: atomic replacement, whole-file reads,
 * folder creation, moving damaged files aside and finding the user's base folders.
 * writeFileAtomically and removeLeftoverTemporaries are a pair that must agree on how temporaries
 * are named. The functions keep no state of their own between calls. Failures come back as
 * exceptions, empty results or false, depending on the function.
 */
#include "Platform/FileSystem.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

namespace platform {

namespace {
// `error` is the errno of the failed call, read before anything else could change it.
[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}
}  // namespace

void writeFileAtomically(const fs::path& path, std::span<const std::uint8_t> bytes, unsigned mode) {
  // A bare file name has no parent, so the current folder is used. The temporary must be in the
  // target's folder because rename cannot cross file systems.
  auto folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp replaces the X's inside pattern itself, so pattern names the real temporary from here
  // on. The file starts with mode 0600 and gets its final mode only once it is fully written.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    fail(e, "Could not create a temporary file in " + folder.string());
  }
  auto cleanup = [&] {
    ::close(fd);
    ::unlink(pattern.c_str());
  };
  std::size_t written = 0;
  // write may take fewer bytes than asked, so the loop goes on from what has been written.
  while (written < bytes.size()) {
    auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      cleanup();
      fail(e, "Could not write " + path.filename().string());
    }
    written += static_cast<std::size_t>(n);
  }
  // fchmod sets the mode regardless of the umask. The fsync must come before the rename, or a
  // crash could leave the target's name on content that never reached the disk.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    int e = errno;
    cleanup();
    fail(e, "Could not write " + path.filename().string());
  }
  ::close(fd);
  if (::rename(pattern.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(pattern.c_str());
    fail(e, "Could not replace " + path.filename().string());
  }
  // Syncing the folder makes the rename itself durable. A failure here is not reported, since the
  // target has already been replaced.
  int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0) {
    ::fsync(dirfd);
    ::close(dirfd);
  }
}

void writeFileAtomically(const fs::path& path, std::string_view text, unsigned mode) {
  writeFileAtomically(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

std::size_t removeLeftoverTemporaries(const fs::path& path) {
  auto folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string prefix = "." + path.filename().string() + ".";
  constexpr std::size_t kRandomPart = 6;  // the XXXXXX of the mkostemp pattern
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    // The exact length keeps other files' temporaries out: for "state.json" a match has 12 + 6 =
    // 18 characters, so ".state.json.bak.aB3dE9", which belongs to "state.json.bak", is passed
    // over.
    if (name.size() != prefix.size() + kRandomPart || !name.starts_with(prefix)) continue;
    std::error_code ignored;
    if (it->is_regular_file(ignored) && fs::remove(it->path(), ignored)) ++removed;
  }
  return removed;
}

std::optional<std::string> readFile(const fs::path& path) {
  std::error_code ec;
  // Checked before opening, because opening a FIFO for reading would block until a writer came. An
  // empty file gives an empty string, not nothing.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  // Close-on-exec, like every descriptor of ours: a child started meanwhile must not inherit it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[65536];
  for (;;) {
    auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool ensurePrivateDirectory(const fs::path& path) {
  std::error_code ec;
  // The error is ignored because a parent that is still missing makes the mkdir below fail.
  fs::create_directories(path.parent_path(), ec);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  // An existing folder of ours that is too open is tightened rather than refused: 0755 & 0077 is
  // 0055, so it is set to 0700.
  if ((st.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

bool createDirectories(const fs::path& path, unsigned mode, std::error_code& error) {
  error.clear();
  fs::path made;
  for (const auto& part : path) {
    made /= part;
    // Skips the root and the empty last part that a trailing slash produces.
    if (part.empty() || part == made.root_path()) continue;
    if (::mkdir(made.c_str(), mode) != 0 && errno != EEXIST) {
      error.assign(errno, std::generic_category());
      return false;
    }
  }
  // EEXIST above may have come from a plain file, so the result is checked here. stat follows
  // links, so a link to a folder is accepted, unlike in ensurePrivateDirectory.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error.assign(errno, std::generic_category());
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = std::make_error_code(std::errc::not_a_directory);
    return false;
  }
  return true;
}

std::optional<fs::path> setAside(const fs::path& path) {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  auto target = path;
  target += std::string(".corrupt-") + stamp;
  // A second file set aside within the same second gets "-1", then "-2"; each try starts again
  // from path so that suffixes do not pile up.
  for (int n = 1; fs::exists(target); ++n) {
    target = path;
    target += std::string(".corrupt-") + stamp + "-" + std::to_string(n);
  }
  std::error_code ec;
  fs::rename(path, target, ec);
  if (ec) return std::nullopt;
  return target;
}

fs::path homeDirectory() {
  // An empty HOME counts as unset; the root folder is the last resort.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (auto* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

fs::path dataHome() {
  // A relative value is ignored, as the XDG base directory rules require; configHome does the
  // same.
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') return d;
  return homeDirectory() / ".local" / "share";
}

fs::path configHome() {
  if (const char* d = std::getenv("XDG_CONFIG_HOME"); d && *d == '/') return d;
  return homeDirectory() / ".config";
}

}  // namespace platform

/*
 * Works out where the server keeps its files and creates the folders on the way. Each location
 * sits in a function-local static, so the first call does the work and a later change to the
 * environment has no effect. Icons, logs and state files hang off applicationSupportFolder(); the
 * work folder is chosen separately.
 */
#include "LarkspireServer/Host/StoragePaths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Platform/FileSystem.hpp"

namespace lark {

fs::path ensureDirectory(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  return path;
}

const fs::path& applicationSupportFolder() {
  static const fs::path p = [] {
    // What we create of it is the user's alone; a failure shows when the lock or a save needs it.
    fs::path folder = platform::dataHome() / "LarkspireServer";
    std::error_code ignored;
    platform::createDirectories(folder, 0700, ignored);
    return folder;
  }();
  return p;
}

const fs::path& iconsFolder() {
  static const fs::path p = ensureDirectory(applicationSupportFolder() / "Icons");
  return p;
}

const fs::path& logsFolder() {
  static const fs::path p = ensureDirectory(applicationSupportFolder() / "Logs");
  return p;
}

fs::path chooseWorkFolder(const char* runtimeDir, const fs::path& tempDir) {
  // An unset, empty or relative runtime folder is passed over.
  if (runtimeDir && *runtimeDir == '/') {
    fs::path candidate = fs::path(runtimeDir) / "LarkspireServer";
    if (platform::ensurePrivateDirectory(candidate)) return candidate;
  }
  // The user id keeps users of one temporary folder apart: uid 1000 under /tmp gets
  // /tmp/LarkspireServer-1000.
  fs::path candidate = tempDir / ("LarkspireServer-" + std::to_string(::getuid()));
  if (platform::ensurePrivateDirectory(candidate)) return candidate;
  // Somebody else holds that name: make a fresh private folder beside it instead.
  std::string pattern = (tempDir / ("LarkspireServer-" + std::to_string(::getuid()) + "-XXXXXX")).string();
  // mkdtemp replaces the six X's in place and creates the folder with mode 0700, so on success
  // pattern holds the real name.
  if (::mkdtemp(pattern.data())) return pattern;
  return candidate;
}

const fs::path& workFolder() {
  static const fs::path p = [] {
    std::error_code ec;
    auto temp = fs::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    return chooseWorkFolder(std::getenv("XDG_RUNTIME_DIR"), temp);
  }();
  return p;
}

// Defines one accessor per state file. Only the path is built and the parent folder made; the file
// itself is not created here.
#define LARK_STATE_FILE(fn, name)                                \
  const fs::path& fn() {                                         \
    static const fs::path p = applicationSupportFolder() / name; \
    return p;                                                    \
  }
LARK_STATE_FILE(projectsFileURL, "projects.json")
LARK_STATE_FILE(deviceMappingsFileURL, "device-mappings.json")
LARK_STATE_FILE(buildStatsFileURL, "build-stats.json")
LARK_STATE_FILE(cloudKitStateFileURL, "cloudkit-state.json")
LARK_STATE_FILE(pairedDevicesFileURL, "paired-devices.json")
LARK_STATE_FILE(buildHistoryFileURL, "build-history.json")
#undef LARK_STATE_FILE

}  // namespace lark

#pragma once
#include <filesystem>

namespace lark {

namespace fs = std::filesystem;

// Creates the folder and its missing parents; a failure is ignored. Returns the same path.
fs::path ensureDirectory(const fs::path& path);

// Locations, each computed once per process on first use.
// Application Support stands at $XDG_DATA_HOME/LarkspireServer (~/.local/share/LarkspireServer);
// the folders made for it get mode 0700.
const fs::path& applicationSupportFolder();
const fs::path& iconsFolder();
const fs::path& logsFolder();
// Scratch files and per-build work directories: a private folder of the user's (mode 0700),
// $XDG_RUNTIME_DIR/LarkspireServer, else /tmp/LarkspireServer-<uid>; never a name another user
// could have created or linked first.
const fs::path& workFolder();

const fs::path& projectsFileURL();
const fs::path& deviceMappingsFileURL();
const fs::path& buildStatsFileURL();
const fs::path& cloudKitStateFileURL();
const fs::path& pairedDevicesFileURL();
const fs::path& buildHistoryFileURL();

// The work folder rule, for a given runtime folder and temporary folder (tests).
fs::path chooseWorkFolder(const char* runtimeDir, const fs::path& tempDir);

}  // namespace lark

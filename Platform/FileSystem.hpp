#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace platform {

namespace fs = std::filesystem;

// Writes a file so that a reader finds either the old content or the new, never a mixture:
// a temporary file in the same folder, flushed to disk, then renamed over the target.
// Throws std::system_error on failure; the target stays as it was.
void writeFileAtomically(const fs::path& path, std::span<const std::uint8_t> bytes, unsigned mode = 0644);
void writeFileAtomically(const fs::path& path, std::string_view text, unsigned mode = 0644);

// Removes the temporaries that writeFileAtomically leaves beside path when it is killed between
// creating one and the rename (".<name>.XXXXXX"). Call it where the file's one owner loads it,
// before any save of its own can be under way. Returns how many were removed; never throws.
std::size_t removeLeftoverTemporaries(const fs::path& path);

// The whole file, or nothing when it cannot be read (absent, no permission, a folder).
std::optional<std::string> readFile(const fs::path& path);

// Creates a folder of mode 0700 owned by the current user, or checks that an existing one is
// exactly that (a real folder, not a link, ours, no access for others). Returns false otherwise.
bool ensurePrivateDirectory(const fs::path& path);

// Creates the folder and its missing parents, each folder it makes with `mode` (folders that exist
// are left as they are). False, with the reason in `error`, when no folder is there afterwards.
bool createDirectories(const fs::path& path, unsigned mode, std::error_code& error);

// Renames a file aside as "<name>.corrupt-<UTC time>" so that a damaged state file is never
// overwritten; returns the new path, or nothing when the rename failed.
std::optional<fs::path> setAside(const fs::path& path);

// $HOME, else the password database's home folder.
fs::path homeDirectory();
// $XDG_DATA_HOME, else ~/.local/share.
fs::path dataHome();
// $XDG_CONFIG_HOME, else ~/.config.
fs::path configHome();

}  // namespace platform

#pragma once
#include <cstdint>
#include <filesystem>

namespace lark {

// Removes a file, a link or a folder with everything in it, also folders without write permission
// (an unpacked update keeps modes like 0555): each folder is made writable by its owner before its
// entries go. Links are removed, never followed. Returns how many entries were removed (0 when
// nothing was there); never throws.
std::uintmax_t removeTree(const std::filesystem::path& path);

}  // namespace lark

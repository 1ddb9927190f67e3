#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace lark {

// Unpacks a downloaded update (a zip archive) into a folder, in-process with libarchive. An
// entry with an absolute path or a ".." component, a link (symbolic or hard) whose target lies
// outside the folder, or a device, pipe or socket is refused, and so is writing through a link.
// A link is resolved against the links unpacked before it, and every symbolic link once more at
// the end, so no chain of links that each look harmless leads out. Folders and files keep their
// permission bits (no set-id bits, no owner) and times.
//
// Synchronous file work; call it off the main loop.
namespace UpdateArchive {

// What an archive may unpack to before its signature has been checked. This program's bundle is
// well under a tenth of each; a host cannot make it write more beside the bundle than `bytes`.
struct Limits {
  static constexpr std::uint64_t defaultBytes = 1'000'000'000;  // the files' sizes together
  static constexpr std::size_t defaultEntries = 10'000;         // files, folders and links
  // As long as unpacking with the platform's tool may take.
  static constexpr std::chrono::nanoseconds defaultTime = std::chrono::seconds(300);

  std::uint64_t bytes = defaultBytes;
  std::size_t entries = defaultEntries;
  std::chrono::nanoseconds time = defaultTime;
};

// Fails with UpdateError::installFailed: "The download is not a valid zip archive: " + the reason
// (the library's own text for a damaged archive, or the limit it passed). On any failure what was
// unpacked is removed again; `folder` itself stays.
void extract(const std::filesystem::path& zip, const std::filesystem::path& folder, const Limits& limits = {});

}  // namespace UpdateArchive

}  // namespace lark

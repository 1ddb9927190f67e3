#pragma once
#include <filesystem>

namespace lark {

// Unpacks a downloaded update (a zip archive) into a folder, in-process with libarchive. An
// entry with an absolute path or a ".." component, a link (symbolic or hard) whose target lies
// outside the folder, or a device, pipe or socket is refused, and so is writing through a link.
// Folders and files keep their permission bits (no set-id bits, no owner) and times.
//
// Synchronous file work; call it off the main loop.
namespace UpdateArchive {

// Fails with UpdateError::installFailed: "The download is not a valid zip archive: " + the reason
// (the library's own text for a damaged archive). What was unpacked before the failure stays in
// `folder`; the caller removes it.
void extract(const std::filesystem::path& zip, const std::filesystem::path& folder);

}  // namespace UpdateArchive

}  // namespace lark

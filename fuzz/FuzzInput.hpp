#pragma once
// What every fuzz target shares: the libFuzzer entry point's signature and small helpers for
// readers that take a file rather than bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "Platform/FileSystem.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A private scratch folder for this process, made once, reused by every input and removed when
// the process exits normally.
inline const std::filesystem::path& scratchFolder() {
  struct Folder {
    std::filesystem::path path;
    Folder() : path(std::filesystem::temp_directory_path() / ("larkspire-fuzz-" + std::to_string(::getpid()))) {
      platform::ensurePrivateDirectory(path);
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  return folder.path;
}

// Writes the input as `file` inside the scratch folder `folder` (made on first use) and returns
// the folder, for readers that take a bundle or a workspace rather than bytes.
inline std::filesystem::path writeScratch(const std::string& folder, const std::string& file, const std::uint8_t* data,
                                          std::size_t size) {
  const auto path = scratchFolder() / folder;
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
  platform::writeFileAtomically(path / file, std::span(data, size));
  return path;
}

}  // namespace fuzz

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

// A private scratch folder for this process, made once and reused by every input.
inline const std::filesystem::path& scratchFolder() {
  static const std::filesystem::path folder = [] {
    auto base = std::filesystem::temp_directory_path() / ("larkspire-fuzz-" + std::to_string(::getpid()));
    platform::ensurePrivateDirectory(base);
    return base;
  }();
  return folder;
}

}  // namespace fuzz

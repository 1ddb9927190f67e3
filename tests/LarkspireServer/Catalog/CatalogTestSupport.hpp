/*
 * Builds single-colour PNG files and text files for the catalog tests, creating parent folders as
 * needed, and locates the fixtures through the source folder set at build time, so the working
 * directory does not matter.
 */
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "LarkspireServer/Catalog/PngImage.hpp"
#include "Platform/FileSystem.hpp"

namespace catalogtest {

namespace fs = std::filesystem;

inline fs::path fixtures() { return fs::path(LARKSPIRE_SOURCE_DIR) / "tests/LarkspireServer/Catalog/fixtures"; }

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// Four bytes per pixel, so 2 by 3 gives 24. Widening width first keeps the product from wrapping
// at 32 bits.
inline lark::PngImage solidImage(std::uint32_t width, std::uint32_t height, Rgba colour) {
  lark::PngImage image{width, height, {}};
  image.rgba.resize(std::size_t(width) * height * 4);
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = colour.r;
    image.rgba[i + 1] = colour.g;
    image.rgba[i + 2] = colour.b;
    image.rgba[i + 3] = colour.a;
  }
  return image;
}

inline void writePng(const fs::path& path, std::uint32_t width, std::uint32_t height, Rgba colour = {}) {
  fs::create_directories(path.parent_path());
  platform::writeFileAtomically(path, *solidImage(width, height, colour).encode());
}

inline void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  platform::writeFileAtomically(path, text);
}

}  // namespace catalogtest

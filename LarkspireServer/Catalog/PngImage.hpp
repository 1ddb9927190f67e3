#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "TidewellKit/Support/Types.hpp"

namespace lark {

// An 8-bit RGBA image (sRGB, straight alpha), rows top to bottom without padding.
struct PngImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  // Decoding refuses images with more pixels than this: an icon file is outside input, and its
  // header alone must not be able to make us allocate gigabytes.
  static constexpr std::uint64_t maxPixels = 4096ull * 4096ull;

  // Width and height from the header only (signature and IHDR chunk); nothing when the file is not
  // a PNG or cannot be read.
  struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  static std::optional<Size> readSize(const std::filesystem::path& file);

  static std::optional<PngImage> decode(const std::filesystem::path& file);
  static std::optional<PngImage> decode(std::span<const std::uint8_t> data);
  std::optional<tw::Bytes> encode() const;

  // A copy scaled so that its longer side is at most maxSide, keeping the aspect ratio; never
  // larger than the original. Downscaling uses a Mitchell filter over premultiplied alpha, so
  // edges do not alias and transparent pixels do not bleed their colour.
  PngImage scaledToFit(std::uint32_t maxSide) const;
};

}  // namespace lark

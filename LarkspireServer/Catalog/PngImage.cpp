/*
 * Reads, writes and shrinks PNG images through libpng's simplified API. Both decoders only open
 * their source and then share one finishing step, which checks the dimensions before any pixel
 * memory is allocated. Shrinking runs in two passes, first across and then down, each driven by a
 * table of filter weights computed once per axis. Colours are multiplied by alpha before the first
 * pass and divided by it after the second.
 */
#include "LarkspireServer/Catalog/PngImage.hpp"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>

namespace lark {

namespace {

std::uint32_t readBigEndian32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// Finishes a read begun by the simplified API, once the header passed our limits.
std::optional<PngImage> finishRead(png_image& image) {
  // The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and slip under the
  // limit.
  if (image.width == 0 || image.height == 0 || std::uint64_t(image.width) * image.height > PngImage::maxPixels) {
    png_image_free(&image);
    return std::nullopt;
  }
  // The format must be set before PNG_IMAGE_SIZE, which derives the buffer size from it; RGBA
  // makes that width * height * 4.
  image.format = PNG_FORMAT_RGBA;
  PngImage out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

// Mitchell-Netravali with B = C = 1/3: little ringing, little blur; support radius 2.
double mitchell(double x) {
  // Both pieces give 1/18 at x = 1, so the curve has no jump there; its peak at 0 is 8/9. Between
  // 1 and 2 it dips below zero, so weighted sums can leave the range of their inputs.
  constexpr double B = 1.0 / 3.0, C = 1.0 / 3.0;
  x = std::fabs(x);
  if (x < 1.0) return ((12 - 9 * B - 6 * C) * x * x * x + (-18 + 12 * B + 6 * C) * x * x + (6 - 2 * B)) / 6.0;
  if (x < 2.0)
    return ((-B - 6 * C) * x * x * x + (6 * B + 30 * C) * x * x + (-12 * B - 48 * C) * x + (8 * B + 24 * C)) / 6.0;
  return 0.0;
}

struct Contribution {
  std::uint32_t first = 0;
  std::vector<float> weights;  // for input pixels first, first+1, ...
};

// The weights of the input pixels for each output pixel along one axis (downscaling or equal).
std::vector<Contribution> contributions(std::uint32_t inSize, std::uint32_t outSize) {
  const double scale = double(inSize) / double(outSize);
  // When shrinking, the filter is stretched by the scale so that each input pixel counts. Going
  // from 100 to 50 gives scale 2 and support 4; output pixel 10 then has its centre at 21 and
  // looks at inputs 17 to 25.
  const double filterScale = std::max(scale, 1.0);
  const double support = 2.0 * filterScale;
  std::vector<Contribution> out(outSize);
  for (std::uint32_t i = 0; i < outSize; ++i) {
    const double center = (i + 0.5) * scale;
    auto lo = std::int64_t(std::floor(center - support));
    auto hi = std::int64_t(std::ceil(center + support));
    // Clamping to the image keeps first + k a valid input index, which both passes of scaledToFit
    // rely on.
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, std::int64_t(inSize) - 1);
    Contribution c;
    c.first = std::uint32_t(lo);
    double sum = 0;
    for (auto j = lo; j <= hi; ++j) {
      double w = mitchell((double(j) + 0.5 - center) / filterScale);
      c.weights.push_back(float(w));
      sum += w;
    }
    // Dividing by the sum makes the weights add up to 1, also at the borders where part of the
    // filter was cut off. Otherwise flat areas would change brightness.
    if (sum != 0)
      for (auto& w : c.weights) w = float(w / sum);
    out[i] = std::move(c);
  }
  return out;
}

// The clamp catches filter overshoot, which would otherwise wrap around in the cast to a byte.
std::uint8_t toByte(float v) { return std::uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

std::optional<PngImage::Size> PngImage::readSize(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::array<unsigned char, 24> header{};
  // These 24 bytes are the 8-byte signature, the chunk's length and type at 8 and 12, then width
  // at 16 and height at 20. A shorter file fails the read.
  if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) return std::nullopt;
  static constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (std::memcmp(header.data(), signature, 8) != 0 || std::memcmp(header.data() + 12, "IHDR", 4) != 0)
    return std::nullopt;
  return Size{readBigEndian32(header.data() + 16), readBigEndian32(header.data() + 20)};
}

std::optional<PngImage> PngImage::decode(const std::filesystem::path& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) {
    png_image_free(&image);
    return std::nullopt;
  }
  return finishRead(image);
}

std::optional<PngImage> PngImage::decode(std::span<const std::uint8_t> data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
    png_image_free(&image);
    return std::nullopt;
  }
  return finishRead(image);
}

std::optional<tw::Bytes> PngImage::encode() const {
  // libpng is given no buffer length and would read past the end of an rgba that is too short for
  // the stated dimensions.
  if (width == 0 || height == 0 || rgba.size() != std::size_t(width) * height * 4) return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer this call only works out the size; the second one writes the data and sets
  // size to the bytes used.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) return std::nullopt;
  tw::Bytes out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) return std::nullopt;
  out.resize(size);
  return out;
}

PngImage PngImage::scaledToFit(std::uint32_t maxSide) const {
  const std::uint32_t longer = std::max(width, height);
  // A limit of 0 means no scaling here, and an empty image also comes back as a plain copy.
  if (longer <= maxSide || maxSide == 0 || width == 0 || height == 0) return *this;
  const double factor = double(maxSide) / double(longer);
  // The longer side takes maxSide exactly, without rounding. With maxSide 256, 1000 x 10 becomes
  // 256 x 3 (2.56 rounded), and 1000 x 1 keeps a height of 1 instead of dropping to 0.
  const auto outW = std::max<std::uint32_t>(1, width == longer ? maxSide : std::uint32_t(std::lround(width * factor)));
  const auto outH =
      std::max<std::uint32_t>(1, height == longer ? maxSide : std::uint32_t(std::lround(height * factor)));

  const auto across = contributions(width, outW);
  const auto down = contributions(height, outH);

  // Horizontal pass into premultiplied floats, one input row at a time.
  std::vector<float> rows(std::size_t(outW) * height * 4);
  std::vector<float> line(std::size_t(width) * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* src = rgba.data() + std::size_t(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      // Colour is weighted by alpha as a fraction, while the alpha channel itself stays on the 0
      // to 255 scale.
      const float a = src[x * 4 + 3] / 255.0f;
      line[x * 4 + 0] = src[x * 4 + 0] * a;
      line[x * 4 + 1] = src[x * 4 + 1] * a;
      line[x * 4 + 2] = src[x * 4 + 2] * a;
      line[x * 4 + 3] = src[x * 4 + 3];
    }
    float* dst = rows.data() + std::size_t(y) * outW * 4;
    for (std::uint32_t x = 0; x < outW; ++x) {
      const auto& c = across[x];
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < c.weights.size(); ++k) {
        const float* p = line.data() + (c.first + k) * 4;
        for (int ch = 0; ch < 4; ++ch) acc[ch] += p[ch] * c.weights[k];
      }
      std::copy(acc, acc + 4, dst + x * 4);
    }
  }

  // Vertical pass, then back to straight alpha.
  PngImage out;
  out.width = outW;
  out.height = outH;
  out.rgba.resize(std::size_t(outW) * outH * 4);
  for (std::uint32_t y = 0; y < outH; ++y) {
    const auto& c = down[y];
    for (std::uint32_t x = 0; x < outW; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < c.weights.size(); ++k) {
        // rows is already outW wide but still has the input's height, so c.first + k is an input
        // row and x an output column.
        const float* p = rows.data() + ((c.first + k) * outW + x) * 4;
        for (int ch = 0; ch < 4; ++ch) acc[ch] += p[ch] * c.weights[k];
      }
      std::uint8_t* d = out.rgba.data() + (std::size_t(y) * outW + x) * 4;
      const float alpha = std::clamp(acc[3], 0.0f, 255.0f);
      d[3] = toByte(alpha);
      // Alpha below 0.5 rounds to 0; such a pixel gets black, which also avoids dividing by zero.
      if (d[3] == 0) {
        d[0] = d[1] = d[2] = 0;
      } else {
        const float a = alpha / 255.0f;
        // Undoes the earlier multiplication: red 200 at alpha 128 was stored as about 100.4, and
        // dividing by 128/255 gives 200 again.
        for (int ch = 0; ch < 3; ++ch) d[ch] = toByte(acc[ch] / a);
      }
    }
  }
  return out;
}

}  // namespace lark

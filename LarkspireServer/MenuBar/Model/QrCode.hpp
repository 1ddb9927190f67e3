#pragma once
#include <optional>
#include <string_view>
#include <vector>

namespace lark {

// A QR code as its square of modules, made with libqrencode. Thread-safe; never throws.
struct QrCode {
  int width = 0;              // modules per side
  std::vector<bool> modules;  // row by row, true = dark

  bool dark(int x, int y) const { return modules[static_cast<std::size_t>(y) * width + x]; }

  // The code of the UTF-8 text at error correction level M; nothing when it cannot be made.
  static std::optional<QrCode> encode(std::string_view text);
};

}  // namespace lark

#include "LarkspireServer/MenuBar/Model/QrCode.hpp"

#include <qrencode.h>

#include <memory>
#include <string>

namespace lark {

std::optional<QrCode> QrCode::encode(std::string_view text) {
  std::string data(text);
  // Byte mode keeps the text exactly as given; version 0 picks the smallest that fits.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code || code->width <= 0) return std::nullopt;
  QrCode result;
  result.width = code->width;
  result.modules.resize(static_cast<std::size_t>(code->width) * code->width);
  for (std::size_t i = 0; i < result.modules.size(); ++i) result.modules[i] = (code->data[i] & 1) != 0;
  return result;
}

}  // namespace lark

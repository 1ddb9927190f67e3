// An app icon's PNG, decoded for its thumbnail.
#include "LarkspireServer/Catalog/PngImage.hpp"
#include "fuzz/FuzzInput.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)lark::PngImage::decode(std::span(data, size));
  return 0;
}

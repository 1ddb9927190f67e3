// devicectl's JSON output file, as the device list and the failure reader take it.
#include "LarkspireServer/Catalog/Devicectl.hpp"
#include "fuzz/FuzzInput.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto document = tw::json::parseOrDiscarded(fuzz::text(data, size));
  if (document.is_discarded()) return 0;
  try {
    (void)lark::Devicectl::devices(document);
  } catch (const std::exception&) {
  }
  return 0;
}

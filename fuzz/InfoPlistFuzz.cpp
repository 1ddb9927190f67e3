// A built app's Info.plist (binary or XML), as the pipeline and the icon locator read it.
#include "LarkspireServer/Builds/BuiltAppLocator.hpp"
#include "LarkspireServer/Catalog/AppIconLocator.hpp"
#include "fuzz/FuzzInput.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto app = fuzz::writeScratch("Fuzz.app", "Info.plist", data, size);
  try {
    (void)lark::BuiltAppLocator::readAppInfo(app, tw::BuildPhase::installing);
  } catch (const std::exception&) {
  }
  (void)lark::AppIconLocator::iconPNGOfBuiltApp(app);
  return 0;
}

// A built app's Info.plist (binary or XML), as the pipeline and the icon locator read it.
#include "LarkspireServer/Builds/BuildPipeline.hpp"
#include "LarkspireServer/Catalog/AppIconLocator.hpp"
#include "fuzz/FuzzInput.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto app = [] {
    auto folder = fuzz::scratchFolder() / "Fuzz.app";
    std::filesystem::create_directories(folder);
    return folder;
  }();
  platform::writeFileAtomically(app / "Info.plist", std::span(data, size));
  try {
    (void)lark::BuildPipeline::readAppInfo(app, tw::BuildPhase::installing);
  } catch (const std::exception&) {
  }
  (void)lark::AppIconLocator::iconPNGOfBuiltApp(app);
  return 0;
}

/*
 * Chooses the toolchain's paths: a non-empty LARKSPIRE_TOOLCHAIN_DIR replaces xcrun, xcode-select
 * and ditto together, without checking that they exist, while sh keeps its default.
 */
#include "LarkspireServer/Host/ToolPaths.hpp"

#include <cstdlib>

namespace lark {

ToolPaths ToolPaths::inFolder(const std::filesystem::path& folder) {
  ToolPaths p;
  p.xcrun = folder / "xcrun";
  p.xcodeSelect = folder / "xcode-select";
  p.ditto = folder / "ditto";
  return p;
}

ToolPaths ToolPaths::fromEnvironment() {
  if (const char* dir = std::getenv("LARKSPIRE_TOOLCHAIN_DIR"); dir && *dir) return inFolder(dir);
  return ToolPaths{};
}

const ToolPaths& ToolPaths::process() {
  static const ToolPaths paths = fromEnvironment();
  return paths;
}

}  // namespace lark

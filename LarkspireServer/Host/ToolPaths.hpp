#pragma once
#include <filesystem>

namespace lark {

// Where the toolchain's programs live. The defaults are the platform's own paths; tests and the
// demo point them at the stand-ins, either directly or with LARKSPIRE_TOOLCHAIN_DIR (a folder
// holding xcrun, xcode-select and ditto).
struct ToolPaths {
  std::filesystem::path xcrun = "/usr/bin/xcrun";
  std::filesystem::path xcodeSelect = "/usr/bin/xcode-select";
  std::filesystem::path ditto = "/usr/bin/ditto";
  std::filesystem::path sh = "/bin/sh";

  static ToolPaths inFolder(const std::filesystem::path& folder);
  // The defaults, or the folder named by LARKSPIRE_TOOLCHAIN_DIR.
  static ToolPaths fromEnvironment();
  // The process's paths: fromEnvironment(), read once.
  static const ToolPaths& process();

  friend bool operator==(const ToolPaths&, const ToolPaths&) = default;
};

}  // namespace lark

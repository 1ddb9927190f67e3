#pragma once
#include <filesystem>
#include <string>

#include "tests/support/TestSupport.hpp"

namespace buildtest {

// A small app bundle to pack: an executable, a plist, a framework file and a link.
inline std::filesystem::path makeApp(const std::filesystem::path& folder, const std::string& bundle) {
  namespace fs = std::filesystem;
  const auto app = folder / bundle;
  fs::create_directories(app / "Frameworks");
  larktest::writeText(app / "Info.plist", "<plist/>");
  larktest::writeText(app / "MyApp", std::string(3000, 'x'));
  fs::permissions(app / "MyApp", fs::perms(0755));
  larktest::writeText(app / "Frameworks" / "Lib", "lib");
  fs::create_symlink("Info.plist", app / "Link");
  return app;
}

}  // namespace buildtest

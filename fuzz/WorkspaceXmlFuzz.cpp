// A workspace's contents file, as the project inspector reads it for the member projects.
#include "LarkspireServer/Catalog/ProjectInspector.hpp"
#include "fuzz/FuzzInput.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto workspace = [] {
    auto folder = fuzz::scratchFolder() / "Fuzz.xcworkspace";
    std::filesystem::create_directories(folder);
    return folder;
  }();
  platform::writeFileAtomically(workspace / "contents.xcworkspacedata", std::span(data, size));
  (void)lark::ProjectInspector::workspaceMemberProjects(workspace);
  return 0;
}

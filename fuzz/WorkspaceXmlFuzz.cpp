// A workspace's contents file, as the project inspector reads it for the member projects.
#include "LarkspireServer/Catalog/ProjectInspector.hpp"
#include "fuzz/FuzzInput.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto workspace = fuzz::writeScratch("Fuzz.xcworkspace", "contents.xcworkspacedata", data, size);
  (void)lark::ProjectInspector::workspaceMemberProjects(workspace);
  return 0;
}

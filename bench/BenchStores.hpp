#pragma once
// Stores the benchmarks share: their cost is not what the benchmarks measure.
#include <filesystem>

#include "LarkspireServer/Catalog/ProjectStore.hpp"

namespace bench {

// A project store over `dir` whose inspection answers at once with one scheme and configuration.
inline lark::ProjectStore::Options immediateProjectStore(const std::filesystem::path& dir) {
  return lark::ProjectStore::Options{.file = dir / "projects.json",
                                     .iconsFolder = dir / "Icons",
                                     .inspect = [](lark::Project) -> tw::Task<lark::ProjectInspector::Inspection> {
                                       co_return lark::ProjectInspector::Inspection{{"App"}, {"Debug"}};
                                     }};
}

}  // namespace bench

#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "LarkspireServer/Builds/BuildJob.hpp"
#include "LarkspireServer/Catalog/Project.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace lark {

// The header of a build log, as BuildLogWriter writes it first.
struct BuildLogHeader {
  // The ten header lines of a build log. Values that come from outside are written with their
  // control characters replaced, so that no value can start a line of its own.
  static std::vector<std::string> lines(const BuildJob& job, const Project& project, tw::Date now);
  // Every control character (C0, DEL, C1, line and paragraph separators) replaced by U+FFFD.
  static std::string value(std::string_view text);
};

}  // namespace lark

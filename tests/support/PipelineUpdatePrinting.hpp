#pragma once
// How a failed expectation shows a pipeline update.
#include <ostream>
#include <string>

#include "LarkspireServer/Builds/PipelineUpdate.hpp"

namespace lark {
inline void PrintTo(const PipelineUpdate& u, std::ostream* os) {
  *os << "{" << tw::rawValue(u.phase) << ", " << (u.progress ? std::to_string(*u.progress) : "nil") << ", \""
      << u.detail << "\", " << (u.deployMode ? std::string(tw::rawValue(*u.deployMode)) : "nil") << ", [";
  for (const auto& l : u.newLogLines) *os << "\"" << l << "\" ";
  *os << "]}";
}
}  // namespace lark

#pragma once
#include <optional>
#include <string>
#include <vector>

#include "LarkspireServer/Builds/LogLines.hpp"
#include "TidewellKit/Models/BuildPhase.hpp"

namespace lark {

// One report of a running pipeline to the build service.
struct PipelineUpdate {
  tw::BuildPhase phase = tw::BuildPhase::preparing;
  std::optional<double> progress;  // 0...1; absent while there is no estimate
  std::string detail;
  std::optional<tw::DeployMode> deployMode;  // absent until decided
  LogLines newLogLines;                      // written since the previous update, in order

  friend bool operator==(const PipelineUpdate&, const PipelineUpdate&) = default;
};

}  // namespace lark

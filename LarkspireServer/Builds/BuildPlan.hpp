#pragma once
#include <optional>
#include <string>

#include "LarkspireServer/Catalog/Project.hpp"
#include "TidewellKit/Models/BuildPhase.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace lark {

// The input of one build pipeline, filled by the build service from the request and the current
// project.
struct BuildPlan {
  tw::Uuid buildID;  // the request's id; names the work directory
  Project project;
  std::string scheme;
  std::string configuration;
  tw::RequestedDeployMode requestedMode = tw::RequestedDeployMode::automatic;
  std::optional<std::string> deviceUDID;
  std::optional<std::string> deviceName;
  bool isForVisionPro = false;  // selects the visionOS probe for over-the-air builds

  friend bool operator==(const BuildPlan&, const BuildPlan&) = default;
};

}  // namespace lark

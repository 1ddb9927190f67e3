#pragma once
#include <optional>
#include <string>

#include "LarkspireServer/Builds/BuildOrigin.hpp"
#include "TidewellKit/Models/BuildPhase.hpp"
#include "TidewellKit/Support/Types.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace lark {

// What to build, for whom and how to deliver it. Lives in memory only.
struct BuildRequest {
  tw::Uuid id;  // the build's id
  tw::Uuid projectID;
  std::string scheme;
  std::string configuration;
  tw::RequestedDeployMode deployMode = tw::RequestedDeployMode::automatic;
  std::optional<std::string> deviceUDID;
  std::optional<std::string> deviceName;
  bool isForVisionPro = false;
  BuildOrigin origin = BuildOrigin::mac();
  tw::Date createdAt{};
};

}  // namespace lark

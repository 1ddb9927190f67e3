#pragma once
#include <functional>
#include <memory>
#include <string>

#include "LarkspireServer/Builds/BuildPlan.hpp"
#include "LarkspireServer/Builds/BuildReporter.hpp"
#include "LarkspireServer/Builds/RemoteDeploying.hpp"
#include "LarkspireServer/Catalog/Devicectl.hpp"
#include "LarkspireServer/Host/ProcessRunner.hpp"
#include "LarkspireServer/Host/ToolPaths.hpp"
#include "TidewellKit/Models/BuildResult.hpp"
#include "TidewellKit/Support/Runtime.hpp"

namespace lark {

// The first step of a build: whether the app is installed by devicectl or delivered over the air,
// and the destination xcodebuild builds for.
//
// Threads: on the build's strand. Holds the plan, the devicectl and the reporter by reference:
// they outlive it.
class DeployModeStep {
 public:
  struct Remote {
    std::shared_ptr<RemoteDeploying> deployer;  // null: no over-the-air delivery
    std::string unavailableReason;              // why, when there is no deployer
  };

  DeployModeStep(const BuildPlan& plan, BuildReporter& reporter, Devicectl& devicectl, ProcessRunner runner,
                 ToolPaths tools, Remote remote,
                 std::function<std::string()> computerName);  // empty: platform::computerName

  // Local or remote, or a BuildError (phase preparing) when the build cannot be delivered.
  tw::Task<tw::DeployMode> resolve();
  // The xcodebuild destination of a build in `mode` (with the visionOS probe). Never fails.
  tw::Task<std::string> destination(tw::DeployMode mode);

 private:
  tw::Task<std::string> overTheAirDestination();
  std::string computerName() const;

  const BuildPlan& plan_;
  BuildReporter& reporter_;
  Devicectl& devicectl_;
  ProcessRunner runner_;
  ToolPaths tools_;
  Remote remote_;
  std::function<std::string()> computerName_;
};

}  // namespace lark

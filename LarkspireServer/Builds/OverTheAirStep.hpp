#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "LarkspireServer/Builds/BuildPlan.hpp"
#include "LarkspireServer/Builds/BuildReporter.hpp"
#include "LarkspireServer/Builds/RemoteDeploying.hpp"
#include "LarkspireServer/Host/ProcessRunner.hpp"
#include "LarkspireServer/Host/ToolPaths.hpp"
#include "TidewellKit/Models/BuiltAppInfo.hpp"
#include "TidewellKit/Support/Runtime.hpp"

namespace lark {

// The last step of an over-the-air build: packs the app into an .ipa in the work directory and
// hands it to the deployer. A running upload is never cancelled; a cancellation that came
// meanwhile ends the step once the upload returned.
//
// Threads: on the build's strand; the deployer's progress reports come on the cloud's threads
// and are posted to the strand. Holds the plan by reference (it outlives the step).
class OverTheAirStep {
 public:
  // `deployer` null: the step fails with `unavailableReason`.
  OverTheAirStep(const BuildPlan& plan, std::shared_ptr<BuildReporter> reporter, ProcessRunner runner, ToolPaths tools,
                 std::shared_ptr<RemoteDeploying> deployer, std::string unavailableReason,
                 std::filesystem::path workDirectory);

  // Fails with a BuildError (phase packaging or uploading), tw::Cancelled, or the packer's errors.
  tw::Task<void> run(std::filesystem::path app, tw::BuiltAppInfo info);

 private:
  const BuildPlan& plan_;
  std::shared_ptr<BuildReporter> reporter_;
  ProcessRunner runner_;
  ToolPaths tools_;
  std::shared_ptr<RemoteDeploying> deployer_;
  std::string unavailableReason_;
  std::filesystem::path workDirectory_;
};

}  // namespace lark

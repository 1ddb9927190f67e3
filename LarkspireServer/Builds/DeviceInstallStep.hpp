#pragma once
#include <filesystem>

#include "LarkspireServer/Builds/BuildPlan.hpp"
#include "LarkspireServer/Builds/BuildReporter.hpp"
#include "LarkspireServer/Catalog/Devicectl.hpp"
#include "TidewellKit/Models/BuiltAppInfo.hpp"
#include "TidewellKit/Support/Runtime.hpp"

namespace lark {

// The last step of a local build: devicectl installs the app on the device and launches it. A
// launch that fails leaves the app installed; the user gets a note instead of a failed build.
//
// Threads: on the build's strand. Holds the plan, the devicectl and the reporter by reference:
// they outlive it.
class DeviceInstallStep {
 public:
  DeviceInstallStep(const BuildPlan& plan, BuildReporter& reporter, Devicectl& devicectl);

  // Fails with a BuildError (phase installing) when the install fails, or tw::Cancelled.
  tw::Task<void> run(std::filesystem::path app, tw::BuiltAppInfo info);

 private:
  const BuildPlan& plan_;
  BuildReporter& reporter_;
  Devicectl& devicectl_;
};

}  // namespace lark

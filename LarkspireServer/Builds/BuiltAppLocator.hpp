#pragma once
#include <filesystem>
#include <string>

#include "LarkspireServer/Builds/BuildPlan.hpp"
#include "LarkspireServer/Host/ProcessResult.hpp"
#include "LarkspireServer/Host/ProcessRunner.hpp"
#include "LarkspireServer/Host/ToolPaths.hpp"
#include "TidewellKit/Models/BuildResult.hpp"
#include "TidewellKit/Models/BuiltAppInfo.hpp"
#include "TidewellKit/Support/Runtime.hpp"

namespace lark {

// Finds the .app a build made through its build settings, and reads its identity from its
// Info.plist. Failures are BuildErrors in the phase the build is in.
//
// Threads: any; `locate` runs on the caller's executor. Holds the plan by reference (it outlives
// the locator).
class BuiltAppLocator {
 public:
  BuiltAppLocator(const BuildPlan& plan, ProcessRunner runner, ToolPaths tools);

  // The built .app of the scheme; a BuildError with `phase` or the runner's errors.
  tw::Task<std::filesystem::path> locate(std::string destination, tw::BuildPhase phase);

  // The app's path from `-showBuildSettings -json` output; a BuildError with `phase` otherwise.
  static std::filesystem::path appFromBuildSettings(const ProcessResult& result, const std::string& scheme,
                                                    tw::BuildPhase phase);
  // A bundle's identity from its Info.plist; a BuildError with `phase` when it cannot be read.
  static tw::BuiltAppInfo readAppInfo(const std::filesystem::path& app, tw::BuildPhase phase);

 private:
  const BuildPlan& plan_;
  ProcessRunner runner_;
  ToolPaths tools_;
};

}  // namespace lark

#pragma once
#include <chrono>
#include <filesystem>
#include <string>

#include "LarkspireServer/Builds/BuildPlan.hpp"
#include "LarkspireServer/Host/Command.hpp"
#include "LarkspireServer/Host/ToolPaths.hpp"

namespace lark {

// The xcodebuild command lines of a build, all run through xcrun: the project or workspace, the
// plan's scheme and configuration and a destination, then what the command is for. Pure; never
// fails.
class XcodebuildCommand {
 public:
  static constexpr std::chrono::seconds settingsTimeout{180};  // -showBuildSettings runs

  // Builds into the given result bundle.
  static Command build(const ToolPaths& tools, const BuildPlan& plan, const std::string& destination,
                       const std::filesystem::path& resultBundle);
  // `-showBuildSettings`, with `-json` when `json`.
  static Command showBuildSettings(const ToolPaths& tools, const BuildPlan& plan, const std::string& destination,
                                   bool json);

 private:
  static Command forDestination(const ToolPaths& tools, const BuildPlan& plan, const std::string& destination);
};

}  // namespace lark

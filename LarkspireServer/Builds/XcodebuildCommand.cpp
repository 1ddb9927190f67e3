/*
 * Builds the argument lists for xcodebuild. Both public commands begin with forDestination and
 * append their own arguments, so the settings query and the build name the same project, scheme
 * and configuration when given the same plan.
 */
#include "LarkspireServer/Builds/XcodebuildCommand.hpp"

namespace lark {

Command XcodebuildCommand::forDestination(const ToolPaths& tools, const BuildPlan& plan,
                                          const std::string& destination) {
  Command command{.executable = tools.xcrun};
  auto& a = command.arguments;
  // xcrun takes the name of the tool to run as its first argument, so this stays in front.
  a.push_back("xcodebuild");
  for (auto& arg : plan.project.xcodebuildArguments()) a.push_back(std::move(arg));
  a.insert(a.end(), {"-scheme", plan.scheme, "-configuration", plan.configuration, "-destination", destination});
  return command;
}

Command XcodebuildCommand::build(const ToolPaths& tools, const BuildPlan& plan, const std::string& destination,
                                 const std::filesystem::path& resultBundle) {
  auto command = forDestination(tools, plan, destination);
  // The bundle's path is the value of -resultBundlePath and has to follow it directly.
  command.arguments.insert(command.arguments.end(), {"-allowProvisioningUpdates", "-hideShellScriptEnvironment",
                                                     "-resultBundlePath", resultBundle.string(), "build"});
  return command;
}

Command XcodebuildCommand::showBuildSettings(const ToolPaths& tools, const BuildPlan& plan,
                                             const std::string& destination, bool json) {
  auto command = forDestination(tools, plan, destination);
  command.arguments.push_back("-showBuildSettings");
  if (json) command.arguments.push_back("-json");
  return command;
}

}  // namespace lark

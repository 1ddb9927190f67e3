/*
 * Checks the command lines that XcodebuildCommand makes from a build plan, one for building and
 * one for reading the build settings, without running them. Both start xcrun with xcodebuild as
 * its first argument and take project, scheme, configuration and destination in the same order.
 */
#include "LarkspireServer/Builds/XcodebuildCommand.hpp"

#include <gtest/gtest.h>

namespace {

using lark::XcodebuildCommand;

// The path with a blank stays one argument, without quotes or escapes. The action, build, comes
// last.
TEST(XcodebuildCommand, BuildArgumentsInOrder) {
  lark::BuildPlan plan;
  plan.project.path = "/Users/dev/My App/App.xcodeproj";
  plan.scheme = "App";
  plan.configuration = "Release";
  // Left at its defaults, which is where /usr/bin/xcrun comes from.
  lark::ToolPaths tools;
  auto command = XcodebuildCommand::build(tools, plan, "generic/platform=iOS", "/work/X/build.xcresult");
  EXPECT_EQ(command.executable, "/usr/bin/xcrun");
  EXPECT_EQ(command.arguments,
            (std::vector<std::string>{"xcodebuild", "-project", "/Users/dev/My App/App.xcodeproj", "-scheme", "App",
                                      "-configuration", "Release", "-destination", "generic/platform=iOS",
                                      "-allowProvisioningUpdates", "-hideShellScriptEnvironment", "-resultBundlePath",
                                      "/work/X/build.xcresult", "build"}));
  EXPECT_FALSE(command.workingDirectory);
  EXPECT_TRUE(command.environment.empty());
  // The kind alone picks the flag: the same plan now gives -workspace instead of -project, with
  // the path still right behind it.
  plan.project.kind = tw::ProjectKind::workspace;
  plan.project.path = "/w/App.xcworkspace";
  command = XcodebuildCommand::build(tools, plan, "id=1", "/r");
  EXPECT_EQ(command.arguments[1], "-workspace");
  EXPECT_EQ(command.arguments[2], "/w/App.xcworkspace");
}

TEST(XcodebuildCommand, ShowBuildSettingsArgumentsInOrder) {
  lark::BuildPlan plan;
  plan.project.kind = tw::ProjectKind::workspace;
  plan.project.path = "/w/App.xcworkspace";
  plan.scheme = "App";
  plan.configuration = "Debug";
  lark::ToolPaths tools;
  const std::vector<std::string> common{
      "xcodebuild", "-workspace",   "/w/App.xcworkspace",        "-scheme",           "App", "-configuration",
      "Debug",      "-destination", "generic/platform=visionOS", "-showBuildSettings"};
  auto withJSON = common;
  withJSON.push_back("-json");
  // The two forms differ in one argument: -json is added at the end when asked for.
  for (const auto& [json, arguments] : {std::pair{false, common}, std::pair{true, withJSON}}) {
    const auto command = XcodebuildCommand::showBuildSettings(tools, plan, "generic/platform=visionOS", json);
    EXPECT_EQ(command.executable, "/usr/bin/xcrun");
    EXPECT_EQ(command.arguments, arguments) << json;
  }
}

}  // namespace

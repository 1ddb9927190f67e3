#pragma once
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "LarkspireServer/Host/ProcessRunner.hpp"
#include "LarkspireServer/Host/ToolPaths.hpp"
#include "TidewellKit/Support/Error.hpp"
#include "TidewellKit/Support/Runtime.hpp"

namespace lark {

struct Project;

class ProjectInspectionError : public tw::Error {
 public:
  enum class Case { xcodebuildFailed, invalidOutput };
  static ProjectInspectionError xcodebuildFailed(std::string message) {
    return ProjectInspectionError(Case::xcodebuildFailed, message, message);
  }
  static ProjectInspectionError invalidOutput(std::string excerpt) {
    return ProjectInspectionError(Case::invalidOutput, excerpt, "Unexpected xcodebuild output: " + excerpt);
  }
  Case kind() const { return case_; }
  // The message of xcodebuildFailed, or the excerpt of invalidOutput.
  const std::string& payload() const { return payload_; }

 private:
  ProjectInspectionError(Case c, std::string payload, std::string text)
      : tw::Error(std::move(text)), case_(c), payload_(std::move(payload)) {}
  Case case_;
  std::string payload_;
};

// What can be built from a project or workspace: its schemes and build configurations, found with
// `xcodebuild -list -json` and, for a workspace, its member projects. Keeps no state.
namespace ProjectInspector {

inline constexpr std::chrono::seconds listTimeout{180};

struct Inspection {
  std::vector<std::string> schemes;
  std::vector<std::string> configurations;
  friend bool operator==(const Inspection&, const Inspection&) = default;
};

// Where xcrun lives and how long one listing may take; the defaults are the process's tool paths
// and 180 seconds.
struct Settings {
  std::filesystem::path xcrun = ToolPaths::process().xcrun;
  std::chrono::nanoseconds timeout = listTimeout;
};

// The schemes and configurations of the project or workspace at project.path. Fails with
// ProjectInspectionError, the runner's launch and time-out errors, or tw::Cancelled.
tw::Task<Inspection> inspect(ProcessRunner runner, Project project, Settings settings = {});
// One .xcodeproj bundle's listing as reported: no default configurations.
tw::Task<Inspection> inspectProject(ProcessRunner runner, std::filesystem::path project, Settings settings = {});
// `xcrun xcodebuild -list -json <arguments>`: the top-level JSON object of its output.
tw::Task<nlohmann::json> listJSON(ProcessRunner runner, std::vector<std::string> arguments, Settings settings = {});

// The .xcodeproj bundles a workspace lists, in document order, duplicates kept; nothing when its
// contents file cannot be read.
std::vector<std::filesystem::path> workspaceMemberProjects(const std::filesystem::path& workspace);

// One FileRef location ("group:../Lib/Lib.xcodeproj") to a member project, or nothing.
// `relativeTo` is the folder "group:" paths start from; "container:" paths start from
// `container` when given (the folder holding the workspace), else from `relativeTo` too.
std::optional<std::filesystem::path> memberProjectURL(const std::string& location,
                                                      const std::filesystem::path& relativeTo,
                                                      const std::optional<std::filesystem::path>& container = {});

}  // namespace ProjectInspector
}  // namespace lark

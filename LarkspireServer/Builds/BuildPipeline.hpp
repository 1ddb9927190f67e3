#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LarkspireServer/Builds/BuildLogWriter.hpp"
#include "LarkspireServer/Builds/BuildPlan.hpp"
#include "LarkspireServer/Builds/BuildReporter.hpp"
#include "LarkspireServer/Builds/BuildService.hpp"
#include "LarkspireServer/Builds/BuildStatsStore.hpp"
#include "LarkspireServer/Builds/BuiltAppLocator.hpp"
#include "LarkspireServer/Builds/DeployModeStep.hpp"
#include "LarkspireServer/Builds/DeviceInstallStep.hpp"
#include "LarkspireServer/Builds/OverTheAirStep.hpp"
#include "LarkspireServer/Builds/PipelineUpdate.hpp"
#include "LarkspireServer/Builds/RemoteDeploying.hpp"
#include "LarkspireServer/Builds/XcodebuildStep.hpp"
#include "LarkspireServer/Catalog/Devicectl.hpp"
#include "LarkspireServer/Host/ProcessRunner.hpp"
#include "LarkspireServer/Host/ToolPaths.hpp"
#include "TidewellKit/Models/BuildResult.hpp"
#include "TidewellKit/Models/BuiltAppInfo.hpp"
#include "TidewellKit/Support/Async.hpp"
#include "TidewellKit/Support/Runtime.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace lark {

// Runs one build from its plan to its result, step by step: decides how the app is delivered,
// runs xcodebuild, locates the built app, reads its identity and installs it on the device (or
// hands it to the over-the-air delivery). The steps report through the pipeline's one reporter.
//
// Threads: every member below is touched only on the pipeline's own strand. `run()` runs as a task
// on `executor()` (the build service's task group, which also cancels it there); the build service
// hears of its end without blocking the main loop. `report` and `onAppIcon` run on the main loop
// and the pipeline waits for each call; they must not wait for the pipeline.
//
// Always held by a std::shared_ptr: `run` keeps it alive.
class BuildPipeline : public BuildService::Pipeline, public std::enable_shared_from_this<BuildPipeline> {
 public:
  using Report = BuildReporter::Report;
  using OnAppIcon = std::function<void(const tw::Bytes&)>;  // empty: no icon hand-over

  // What the pipeline runs on and with; the application fills it once, tests shorten the times.
  struct Environment {
    tw::Executor main;  // the main loop
    tw::Strand strand;  // this pipeline's own serial executor
    ProcessRunner runner;
    ToolPaths tools = ToolPaths::process();
    std::filesystem::path workFolder;           // empty: the application's work folder
    std::function<std::string()> computerName;  // empty: platform::computerName
    std::chrono::nanoseconds flushInterval = BuildReporter::defaultFlushInterval;
  };

  // Creates the work directory (work folder + the build id's text; a failure is ignored).
  BuildPipeline(BuildPlan plan, std::shared_ptr<BuildLogWriter> log, BuildStatsStore& stats,
                std::shared_ptr<RemoteDeploying> remote, std::string remoteUnavailableReason, Report report,
                OnAppIcon onAppIcon, Environment environment);
  BuildPipeline(const BuildPipeline&) = delete;
  BuildPipeline& operator=(const BuildPipeline&) = delete;

  tw::Executor executor() const override { return strand_; }

  // The whole build; never fails. Called once. Closes the log and removes the work directory.
  tw::Task<tw::BuildResult> run() override;

  // "<code>: <summary>", "Suggestion: ..." and "Note: ..." closing lines (after the banner).
  static std::vector<std::string> closingLines(const tw::BuildResult& result);

  const BuildPlan& plan() const { return plan_; }
  const std::filesystem::path& workDirectory() const { return workDirectory_; }
  const BuildReporter& reporter() const { return *reporter_; }

 private:
  // The ordered steps; fails with the first step's error.
  tw::Task<tw::BuiltAppInfo> perform();
  // Records xcodebuild's task count in the statistics store without waiting for its save.
  void recordTaskCount(std::int64_t count, std::string key);

  // Given.
  BuildPlan plan_;
  std::shared_ptr<BuildLogWriter> log_;
  BuildStatsStore& stats_;
  OnAppIcon onAppIcon_;
  tw::Executor main_;
  tw::Strand strand_;
  std::filesystem::path workDirectory_;

  // The reporter and the steps, in the order they run.
  std::shared_ptr<BuildReporter> reporter_;
  Devicectl devicectl_;
  DeployModeStep deployMode_;
  std::shared_ptr<XcodebuildStep> xcodebuild_;
  BuiltAppLocator locator_;
  DeviceInstallStep install_;
  OverTheAirStep overTheAir_;
  // Set once the task count's save has ended; absent while none was started.
  std::optional<tw::OneShot<>> taskCountSaved_;
};

}  // namespace lark

#pragma once
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "LarkspireServer/Builds/BuildLogWriter.hpp"
#include "LarkspireServer/Builds/BuildPlan.hpp"
#include "LarkspireServer/Builds/BuildStatsStore.hpp"
#include "LarkspireServer/Builds/PipelineUpdate.hpp"
#include "LarkspireServer/Builds/RemoteDeploying.hpp"
#include "LarkspireServer/Builds/XcodebuildOutputParser.hpp"
#include "LarkspireServer/Catalog/Devicectl.hpp"
#include "LarkspireServer/Host/ProcessRunner.hpp"
#include "LarkspireServer/Host/ToolPaths.hpp"
#include "TidewellKit/Models/BuildError.hpp"
#include "TidewellKit/Models/BuildResult.hpp"
#include "TidewellKit/Models/BuiltAppInfo.hpp"
#include "TidewellKit/Support/ContinuousClock.hpp"
#include "TidewellKit/Support/Runtime.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace lark {

// Runs one build from its plan to its result: decides how the app is delivered, runs xcodebuild,
// locates the built app, reads its identity and installs it on the device (or hands it to the
// over-the-air delivery). Reports phase, progress, detail and new log lines to the main loop at
// most every flush interval, and at once on a phase change.
//
// Threads: every member below is touched only on the pipeline's own strand. `run()` must be
// co_spawned on `executor()`; the build service awaits its completion without blocking the main
// loop. To cancel, bind a cancellation slot to that co_spawn and emit its signal where the
// co_spawn was started (the main loop); co_spawn hands the cancellation over to the strand.
// `report` and `onAppIcon` run on the main loop
// and the pipeline waits for each call; they must not wait for the pipeline.
//
// Always held by a std::shared_ptr: the tasks it starts on its strand keep it alive.
class BuildPipeline : public std::enable_shared_from_this<BuildPipeline> {
 public:
  using Report = std::function<void(const PipelineUpdate&)>;
  using OnAppIcon = std::function<void(const tw::Bytes&)>;  // empty: no icon hand-over

  static constexpr std::chrono::nanoseconds defaultFlushInterval = std::chrono::milliseconds(250);
  static constexpr std::chrono::seconds settingsTimeout{180};  // -showBuildSettings runs
  static constexpr std::size_t recentLinesLimit = 400;
  static constexpr std::size_t recentLinesTrim = 100;

  // What the pipeline runs on and with; the application fills it once, tests shorten the times.
  struct Environment {
    tw::Executor main;    // the main loop
    tw::Strand strand;    // this pipeline's own serial executor
    ProcessRunner runner;
    ToolPaths tools = ToolPaths::process();
    std::filesystem::path workFolder;  // empty: the application's work folder
    std::function<std::string()> computerName;  // empty: platform::computerName
    std::chrono::nanoseconds flushInterval = defaultFlushInterval;
  };

  // Creates the work directory (work folder + the build id's text; a failure is ignored).
  BuildPipeline(BuildPlan plan, std::shared_ptr<BuildLogWriter> log, BuildStatsStore& stats,
                std::shared_ptr<RemoteDeploying> remote, std::string remoteUnavailableReason, Report report,
                OnAppIcon onAppIcon, Environment environment);
  BuildPipeline(const BuildPipeline&) = delete;
  BuildPipeline& operator=(const BuildPipeline&) = delete;

  const tw::Strand& executor() const { return strand_; }

  // The whole build; never fails. Called once. Closes the log and removes the work directory.
  tw::Task<tw::BuildResult> run();

  // ---- the steps (strand only; public for tests) ----

  // The ordered steps; fails with the first step's error.
  tw::Task<tw::BuiltAppInfo> perform();

  // Local or remote, or a BuildError (phase preparing) when the build cannot be delivered.
  tw::Task<tw::DeployMode> resolveDeployMode();
  // The xcodebuild destination of an over-the-air build (with the visionOS probe). Never fails.
  tw::Task<std::string> destination();

  // Runs the build; fails with a BuildError for a failed build, tw::Cancelled, or the runner's
  // errors.
  tw::Task<void> runXcodebuild(std::string destination);
  // Runs the command streamed, every line through handleOutputLine; returns its exit status (-1
  // when none was reported). A cancellation of the caller stops the process but the remaining
  // output is still read.
  tw::Task<std::int32_t> streamXcodebuild(Command command);
  tw::Task<void> handleOutputLine(std::string line);
  std::optional<double> computeProgress() const;

  // The built .app of the scheme; BuildError or the runner's errors.
  tw::Task<std::filesystem::path> locateApp(std::string destination);
  tw::BuiltAppInfo readAppInfo(const std::filesystem::path& app) const;

  // devicectl install and launch; a failed launch only adds a note.
  tw::Task<void> installLocally(std::filesystem::path app, tw::BuiltAppInfo info);
  // Packs and uploads the app for an over-the-air install.
  tw::Task<void> deployOverTheAir(std::filesystem::path app, tw::BuiltAppInfo info);

  // ---- the frame's operations (strand only) ----

  void setPhase(tw::BuildPhase phase, std::string detail, std::optional<double> progress);
  void setUploadProgress(double fraction);
  tw::Task<void> flush(bool force);
  void appendLog(const std::vector<std::string>& lines);

  // ---- pure parts, for tests ----

  static std::optional<double> progressEstimate(tw::BuildPhase parserPhase, std::int64_t taskCount,
                                                std::optional<std::int64_t> expectedTaskCount,
                                                std::optional<tw::DeployMode> deployMode);
  static double uploadProgress(double fraction);
  // The xcodebuild command of a build.
  static Command xcodebuildCommand(const ToolPaths& tools, const BuildPlan& plan, const std::string& destination,
                                   const std::filesystem::path& resultBundle);
  // The app's path from `-showBuildSettings -json` output; a BuildError with `phase` otherwise.
  static std::filesystem::path appFromBuildSettings(const ProcessResult& result, const std::string& scheme,
                                                    tw::BuildPhase phase);
  // A bundle's identity from its Info.plist; a BuildError with `phase` when it cannot be read.
  static tw::BuiltAppInfo readAppInfo(const std::filesystem::path& app, tw::BuildPhase phase);
  // "<code>: <summary>", "Suggestion: ..." and "Note: ..." closing lines (after the banner).
  static std::vector<std::string> closingLines(const tw::BuildResult& result);

  // ---- state, for tests ----
  const BuildPlan& plan() const { return plan_; }
  const std::filesystem::path& workDirectory() const { return workDirectory_; }
  tw::BuildPhase phase() const { return phase_; }
  const std::string& detail() const { return detail_; }
  std::optional<double> progress() const { return progress_; }
  std::optional<tw::DeployMode> deployMode() const { return deployMode_; }
  const std::vector<std::string>& notes() const { return notes_; }
  const std::vector<std::string>& recentLines() const { return recentLines_; }
  const XcodebuildOutputParser& parser() const { return parser_; }
  tw::BuildPhase phaseBeforeTerminal() const { return phaseBeforeTerminal_; }
  void setDeployModeForTesting(std::optional<tw::DeployMode> mode) { deployMode_ = mode; }
  void setExpectedTaskCountForTesting(std::optional<std::int64_t> count) { expectedTaskCount_ = count; }

 private:
  tw::Task<void> onMain(std::function<void()> call);
  static tw::Task<void> forcedFlush(std::shared_ptr<BuildPipeline> self);
  void startTicker();
  tw::Task<std::int32_t> readOutput(tw::AsyncStream<ProcessEvent> stream);
  std::string computerName() const;

  // Given.
  BuildPlan plan_;
  std::shared_ptr<BuildLogWriter> log_;
  BuildStatsStore& stats_;
  std::shared_ptr<RemoteDeploying> remote_;
  std::string remoteUnavailableReason_;
  Report report_;
  OnAppIcon onAppIcon_;
  Environment env_;
  tw::Strand strand_;
  Devicectl devicectl_;

  // State.
  std::filesystem::path workDirectory_;
  tw::BuildPhase phase_ = tw::BuildPhase::preparing;
  std::string detail_ = "Preparing…";
  std::optional<double> progress_ = 0.0;
  std::optional<tw::DeployMode> deployMode_;
  std::vector<std::string> pendingLines_;
  tw::ContinuousClock::time_point lastFlush_;
  bool dirty_ = true;
  std::vector<std::string> notes_;
  XcodebuildOutputParser parser_;
  std::optional<std::int64_t> expectedTaskCount_;
  std::vector<std::string> recentLines_;
  tw::BuildPhase phaseBeforeTerminal_ = tw::BuildPhase::preparing;

  // The flush ticker: stopped through its signal (on the strand) when run ends.
  boost::asio::cancellation_signal tickerSignal_;
  bool tickerStopped_ = false;
};

}  // namespace lark

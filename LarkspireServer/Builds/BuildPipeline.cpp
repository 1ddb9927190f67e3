/*
 * Carries a build from plan to result: run() starts the reporter's ticker, awaits perform() and
 * turns its app, cancellation or error into the final phase and result. perform() settles the
 * deploy mode first, because the destination, statistics key, phases and last step depend on it,
 * then builds, locates the app and delivers it. A failing step throws, which skips the later steps
 * but not run()'s closing work. That work goes in order: closing lines, flush, log close, wait for
 * the statistics save, ticker stop, folder removal.
 */
#include "LarkspireServer/Builds/BuildPipeline.hpp"

#include <boost/asio/this_coro.hpp>

#include "LarkspireServer/Catalog/AppIconLocator.hpp"
#include "LarkspireServer/Host/Logger.hpp"
#include "LarkspireServer/Host/StoragePaths.hpp"
#include "TidewellKit/Support/Async.hpp"

namespace lark {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tw::BuildError;
using tw::BuildErrorCode;
using tw::BuildPhase;
using tw::DeployMode;

namespace {

std::filesystem::path workFolderOf(const BuildPipeline::Environment& env) {
  return env.workFolder.empty() ? lark::workFolder() : env.workFolder;
}

Devicectl makeDevicectl(const BuildPipeline::Environment& env) {
  Devicectl::Settings settings;
  settings.xcrun = env.tools.xcrun;
  settings.workFolder = workFolderOf(env);
  return Devicectl(env.runner, settings);
}

// Changes a to z only; the bytes of UTF-8 characters beyond ASCII pass through as they are.
std::string upperASCII(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

}  // namespace

// Members are initialised in declaration order, so plan_, log_ and workDirectory_ are ready when
// the reporter and the steps take them. remote and its reason are copied for deployMode_ and moved
// only into overTheAir_, the last of these to be built.
BuildPipeline::BuildPipeline(BuildPlan plan, std::shared_ptr<BuildLogWriter> log, BuildStatsStore& stats,
                             std::shared_ptr<RemoteDeploying> remote, std::string remoteUnavailableReason,
                             Report report, OnAppIcon onAppIcon, Environment env)
    : plan_(std::move(plan)),
      log_(std::move(log)),
      stats_(stats),
      onAppIcon_(std::move(onAppIcon)),
      main_(env.main),
      strand_(env.strand),
      workDirectory_(workFolderOf(env) / plan_.buildID.string()),
      reporter_(std::make_shared<BuildReporter>(env.main, env.strand, log_, std::move(report), env.flushInterval)),
      devicectl_(makeDevicectl(env)),
      deployMode_(plan_, *reporter_, devicectl_, env.runner, env.tools,
                  DeployModeStep::Remote{remote, remoteUnavailableReason}, env.computerName),
      xcodebuild_(std::make_shared<XcodebuildStep>(plan_, reporter_, env.runner, env.tools, workDirectory_)),
      locator_(plan_, env.runner, env.tools),
      install_(plan_, *reporter_, devicectl_),
      overTheAir_(plan_, reporter_, env.runner, env.tools, std::move(remote), std::move(remoteUnavailableReason),
                  workDirectory_) {
  std::error_code ec;
  fs::create_directories(workDirectory_, ec);
}

// ---- run and perform ------------------------------------------------------------------------------

tw::Task<tw::BuildResult> BuildPipeline::run() {
  // Cancellation is observed at the steps' own checks; the closing work below must still be able
  // to wait (for the main loop) after the task was cancelled.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Holding itself keeps the pipeline alive across every suspension, even if its other owners let
  // go meanwhile.
  auto self = shared_from_this();

  tw::BuildResult result;
  result.buildID = plan_.buildID;
  result.startedAt = std::chrono::system_clock::now();
  auto& reporter = *reporter_;
  reporter.startTicker();

  std::optional<tw::BuiltAppInfo> app;
  std::exception_ptr failure;
  try {
    app = co_await perform();
  } catch (...) {
    failure = std::current_exception();
  }

  if (app) {
    std::string detail = reporter.deployMode() == DeployMode::remote ? "Ready to install " : "Installed ";
    detail += app->name + " " + app->version + " (" + app->build + ")";
    reporter.setPhase(BuildPhase::succeeded, std::move(detail), 1.0);
    result.success = true;
    result.phase = BuildPhase::succeeded;
    result.app = std::move(app);
  } else if (tw::isCancellation(failure)) {
    reporter.setPhase(BuildPhase::cancelled, "Cancelled", std::nullopt);
    result.phase = BuildPhase::cancelled;
    // The reporter's phase is already cancelled by now, so the error takes the phase the build was
    // in before that.
    result.error = BuildError(reporter.phaseBeforeTerminal(), BuildErrorCode::cancelled, "The build was cancelled.");
  } else {
    try {
      std::rethrow_exception(failure);
    } catch (const BuildError& error) {
      reporter.setPhase(BuildPhase::failed, error.summary, std::nullopt);
      result.error = error;
    } catch (...) {
      // Read before setPhase() replaces it with failed, so the error names the phase in which the
      // build broke.
      const auto remembered = reporter.phase();
      const auto description = tw::describe(std::current_exception());
      reporter.setPhase(BuildPhase::failed, description, std::nullopt);
      result.error = BuildError(remembered, BuildErrorCode::internalError, description);
    }
    result.phase = BuildPhase::failed;
  }
  result.deployMode = reporter.deployMode();
  result.notes = reporter.notes();
  result.finishedAt = std::chrono::system_clock::now();

  reporter.appendLog({"", "=== " + upperASCII(tw::displayName(result.phase)) + " ==="});
  reporter.appendLog(closingLines(result));
  // The banner and closing lines must be flushed before close(), after which the log drops
  // appends.
  co_await reporter.flush(true);
  log_->close();
  // Whatever the cancellation: the store must not be used after the pipeline has ended.
  if (taskCountSaved_) co_await taskCountSaved_->wait(tw::OnCancel::ignored);

  reporter.stopTicker();
  std::error_code ec;
  fs::remove_all(workDirectory_, ec);
  co_return result;
}

void BuildPipeline::recordTaskCount(std::int64_t count, std::string key) {
  // The save writes and syncs build-stats.json: on the pool, while the app is located, instead of
  // before it. run() waits for it, so the store is never used after the pipeline has ended.
  tw::OneShot<> saved;
  // Stored before the work is posted, so that run() finds something to wait on. It stays absent
  // when the build ends before this call.
  taskCountSaved_ = saved;
  auto record = [&stats = stats_, count, key = std::move(key), saved] {
    try {
      stats.record(count, key);
    } catch (...) {
      // record logs its own failures; nothing may keep the pipeline waiting.
    }
    saved.set();
  };
  // Posting to the strand's inner executor keeps the save from occupying the strand, where the
  // next steps go on meanwhile.
  asio::post(strand_.get_inner_executor(), std::move(record));
}

// An error's code and summary come first, then its suggestion if it has one; notes follow for
// successful builds too. A success without notes gives no lines.
std::vector<std::string> BuildPipeline::closingLines(const tw::BuildResult& result) {
  std::vector<std::string> lines;
  if (result.error) {
    lines.push_back(std::string(tw::rawValue(result.error->code)) + ": " + result.error->summary);
    if (result.error->suggestion) lines.push_back("Suggestion: " + *result.error->suggestion);
  }
  for (const auto& note : result.notes) lines.push_back("Note: " + note);
  return lines;
}

tw::Task<tw::BuiltAppInfo> BuildPipeline::perform() {
  auto& reporter = *reporter_;
  const auto mode = co_await deployMode_.resolve();
  reporter.setDeployMode(mode);
  // run() switched off throwing at each co_await, so a cancel between steps is noticed by explicit
  // checks such as this one.
  co_await tw::checkCancellation();

  const bool remote = mode == DeployMode::remote;
  const std::string dest = co_await deployMode_.destination(mode);
  co_await tw::checkCancellation();

  // Counts are kept apart by project, scheme, configuration and kind of destination: scheme App in
  // Debug gives id|App|Debug|generic for a remote build and id|App|Debug|device otherwise.
  const auto key = plan_.project.id.string() + "|" + plan_.scheme + "|" + plan_.configuration + "|" +
                   (remote ? "generic" : "device");
  xcodebuild_->setExpectedTaskCount(stats_.count(key));

  co_await xcodebuild_->run(dest);
  // Reached only when the xcodebuild step did not throw, so a build that fails there records no
  // count.
  recordTaskCount(xcodebuild_->parser().taskCount(), key);

  if (remote)
    reporter.setPhase(BuildPhase::packaging, "Locating the built app…", 0.7);
  else
    reporter.setPhase(BuildPhase::installing, "Locating the built app…", 0.8);

  // The phase set just above is what both calls receive: packaging for a remote build, installing
  // otherwise.
  const auto app = co_await locator_.locate(dest, reporter.phase());
  auto info = BuiltAppLocator::readAppInfo(app, reporter.phase());

  // Without a handler no icon is looked for, and a built app without an icon simply goes on to
  // delivery.
  if (onAppIcon_) {
    if (auto png = AppIconLocator::iconPNGOfBuiltApp(app)) {
      // On the main loop, waited for; a handler that throws is logged.
      auto call = [hand = onAppIcon_, png = std::move(*png)]() -> tw::Task<void> {
        try {
          hand(png);
        } catch (const std::exception& e) {
          Logger::build().error("A build update handler failed: {}", e.what());
        }
        co_return;
      };
      co_await tw::runOn(main_, std::move(call));
    }
  }

  reporter.appendLog({"", "Built app: " + app.string(),
                      "Bundle ID: " + info.bundleID + ", version " + info.version + " (" + info.build + ")"});

  if (remote)
    co_await overTheAir_.run(app, info);
  else
    co_await install_.run(app, info);
  co_return info;
}

}  // namespace lark

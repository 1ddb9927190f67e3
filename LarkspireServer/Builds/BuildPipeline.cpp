#include "LarkspireServer/Builds/BuildPipeline.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>

#include "LarkspireServer/Catalog/AppIconLocator.hpp"
#include "LarkspireServer/Host/Logger.hpp"
#include "LarkspireServer/Host/StoragePaths.hpp"
#include "Platform/ComputerName.hpp"
#include "TidewellKit/Support/Async.hpp"

namespace lark {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tw::BuildError;
using tw::BuildErrorCode;
using tw::BuildPhase;
using tw::DeployMode;

namespace {

Devicectl makeDevicectl(const BuildPipeline::Environment& env) {
  Devicectl::Settings settings;
  settings.xcrun = env.tools.xcrun;
  settings.workFolder = env.workFolder.empty() ? lark::workFolder() : env.workFolder;
  return Devicectl(env.runner, settings);
}

std::string upperASCII(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

// Multiplied by 100, rounded half away from zero, divided by 100.
double hundredths(double value) { return std::round(value * 100) / 100; }

}  // namespace

BuildPipeline::BuildPipeline(BuildPlan plan, std::shared_ptr<BuildLogWriter> log, BuildStatsStore& stats,
                             std::shared_ptr<RemoteDeploying> remote, std::string remoteUnavailableReason,
                             Report report, OnAppIcon onAppIcon, Environment environment)
    : plan_(std::move(plan)),
      log_(std::move(log)),
      stats_(stats),
      remote_(std::move(remote)),
      remoteUnavailableReason_(std::move(remoteUnavailableReason)),
      report_(std::move(report)),
      onAppIcon_(std::move(onAppIcon)),
      env_(std::move(environment)),
      strand_(env_.strand),
      devicectl_(makeDevicectl(env_)),
      lastFlush_(tw::ContinuousClock::now()) {
  const auto& folder = env_.workFolder.empty() ? lark::workFolder() : env_.workFolder;
  workDirectory_ = folder / plan_.buildID.string();
  std::error_code ec;
  fs::create_directories(workDirectory_, ec);
}

std::string BuildPipeline::computerName() const {
  return env_.computerName ? env_.computerName() : platform::computerName();
}

// ---- run and perform ------------------------------------------------------------------------------

tw::Task<tw::BuildResult> BuildPipeline::run() {
  // Cancellation is observed at the steps' own checks; the closing work below must still be able
  // to wait (for the main loop) after the task was cancelled.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();

  tw::BuildResult result;
  result.buildID = plan_.buildID;
  result.startedAt = std::chrono::system_clock::now();
  startTicker();

  std::optional<tw::BuiltAppInfo> app;
  std::exception_ptr failure;
  try {
    app = co_await perform();
  } catch (...) {
    failure = std::current_exception();
  }

  if (app) {
    std::string detail = deployMode_ == DeployMode::remote ? "Ready to install " : "Installed ";
    detail += app->name + " " + app->version + " (" + app->build + ")";
    setPhase(BuildPhase::succeeded, std::move(detail), 1.0);
    result.success = true;
    result.phase = BuildPhase::succeeded;
    result.app = std::move(app);
  } else if (tw::isCancellation(failure)) {
    setPhase(BuildPhase::cancelled, "Cancelled", std::nullopt);
    result.phase = BuildPhase::cancelled;
    result.error = BuildError(phaseBeforeTerminal_, BuildErrorCode::cancelled, "The build was cancelled.");
  } else {
    try {
      std::rethrow_exception(failure);
    } catch (const BuildError& error) {
      setPhase(BuildPhase::failed, error.summary, std::nullopt);
      result.error = error;
    } catch (...) {
      const auto remembered = phase_;
      const auto description = tw::describe(std::current_exception());
      setPhase(BuildPhase::failed, description, std::nullopt);
      result.error = BuildError(remembered, BuildErrorCode::internalError, description);
    }
    result.phase = BuildPhase::failed;
  }
  result.deployMode = deployMode_;
  result.notes = notes_;
  result.finishedAt = std::chrono::system_clock::now();

  appendLog({"", "=== " + upperASCII(tw::displayName(result.phase)) + " ==="});
  appendLog(closingLines(result));
  co_await flush(true);
  log_->close();

  tickerStopped_ = true;
  tickerSignal_.emit(asio::cancellation_type::all);
  std::error_code ec;
  fs::remove_all(workDirectory_, ec);
  co_return result;
}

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
  const auto mode = co_await resolveDeployMode();
  deployMode_ = mode;
  co_await tw::checkCancellation();

  const bool remote = mode == DeployMode::remote;
  std::string dest;
  if (remote)
    dest = co_await destination();
  else
    dest = "id=" + plan_.deviceUDID.value_or("");
  co_await tw::checkCancellation();

  const auto key = plan_.project.id.string() + "|" + plan_.scheme + "|" + plan_.configuration + "|" +
                   (remote ? "generic" : "device");
  expectedTaskCount_ = stats_.count(key);

  co_await runXcodebuild(dest);
  stats_.record(parser_.taskCount(), key);

  if (remote)
    setPhase(BuildPhase::packaging, "Locating the built app…", 0.7);
  else
    setPhase(BuildPhase::installing, "Locating the built app…", 0.8);

  const auto app = co_await locateApp(dest);
  auto info = readAppInfo(app);

  if (onAppIcon_) {
    if (auto png = AppIconLocator::iconPNGOfBuiltApp(app)) {
      // Named, not a temporary in the await expression: GCC 12 destroys such temporaries twice.
      std::function<void()> call = [hand = onAppIcon_, png = std::move(*png)] { hand(png); };
      co_await onMain(std::move(call));
    }
  }

  appendLog({"", "Built app: " + app.string(),
             "Bundle ID: " + info.bundleID + ", version " + info.version + " (" + info.build + ")"});

  if (remote)
    co_await deployOverTheAir(app, info);
  else
    co_await installLocally(app, info);
  co_return info;
}

// ---- reporting ------------------------------------------------------------------------------------

void BuildPipeline::setPhase(BuildPhase phase, std::string detail, std::optional<double> progress) {
  if (!tw::isTerminal(phase)) phaseBeforeTerminal_ = phase;
  const auto old = phase_;
  phase_ = phase;
  detail_ = std::move(detail);
  progress_ = progress;
  dirty_ = true;
  if (phase != old) {
    // Runs once the strand is free, at the current step's next suspension (posted: a co_spawn
    // from within the strand would start the flush at once).
    asio::post(strand_, [self = shared_from_this()] {
      asio::co_spawn(self->strand_, forcedFlush(self), asio::detached);
    });
  }
}

tw::Task<void> BuildPipeline::forcedFlush(std::shared_ptr<BuildPipeline> self) { co_await self->flush(true); }

double BuildPipeline::uploadProgress(double fraction) {
  if (fraction <= 0) return 0.75;
  return hundredths(std::min(1.0, fraction) * 0.23 + 0.75);
}

void BuildPipeline::setUploadProgress(double fraction) {
  if (phase_ != BuildPhase::uploading) return;
  const double value = uploadProgress(fraction);
  if (!progress_ || *progress_ != value) {
    progress_ = value;
    dirty_ = true;
  }
}

tw::Task<void> BuildPipeline::flush(bool force) {
  if (!dirty_ && pendingLines_.empty()) co_return;
  const auto now = tw::ContinuousClock::now();
  if (!force && now - lastFlush_ < env_.flushInterval) co_return;
  lastFlush_ = now;
  dirty_ = false;
  PipelineUpdate update{phase_, progress_, detail_, deployMode_, std::move(pendingLines_)};
  pendingLines_.clear();
  std::function<void()> call = [report = report_, update = std::move(update)] {
    if (report) report(update);
  };
  co_await onMain(std::move(call));
}

void BuildPipeline::appendLog(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  log_->append(lines);
  pendingLines_.insert(pendingLines_.end(), lines.begin(), lines.end());
}

tw::Task<void> BuildPipeline::onMain(std::function<void()> call) {
  auto body = [call = std::move(call)]() -> tw::Task<void> {
    try {
      call();
    } catch (const std::exception& e) {
      Logger::build().error("A build update handler failed: {}", e.what());
    }
    co_return;
  };
  co_await tw::runOn(env_.main, std::move(body));
}

void BuildPipeline::startTicker() {
  auto ticker = [](std::shared_ptr<BuildPipeline> self) -> tw::Task<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    tw::ContinuousTimer timer(self->strand_);
    for (;;) {
      timer.expires_after(self->env_.flushInterval);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->tickerStopped_) co_return;
      co_await self->flush(false);
      if (self->tickerStopped_) co_return;
    }
  };
  asio::co_spawn(strand_, ticker(shared_from_this()),
                 asio::bind_cancellation_slot(tickerSignal_.slot(), asio::detached));
}

std::optional<double> BuildPipeline::progressEstimate(BuildPhase parserPhase, std::int64_t taskCount,
                                                      std::optional<std::int64_t> expectedTaskCount,
                                                      std::optional<DeployMode> deployMode) {
  if (parserPhase == BuildPhase::resolvingPackages) return 0.03;
  if (expectedTaskCount && *expectedTaskCount > 0) {
    // The share is written as the difference of the two phase starts on purpose: in double
    // arithmetic 0.7 - 0.05 is just below 0.65, and results on a half hundredth round down.
    constexpr double localShare = 0.75;
    constexpr double remoteShare = 0.7 - 0.05;
    const double share = deployMode == DeployMode::remote ? remoteShare : localShare;
    const double ratio = double(taskCount) / double(*expectedTaskCount);
    return hundredths(std::min(0.98, ratio) * share + 0.05);
  }
  return std::nullopt;
}

std::optional<double> BuildPipeline::computeProgress() const {
  return progressEstimate(parser_.phase(), parser_.taskCount(), expectedTaskCount_, deployMode_);
}

}  // namespace lark

/*
 * Runs one xcodebuild process and turns its output into log entries, phase, progress and, when the
 * build fails, one thrown build failure. Control goes from run through stream to readOutput, which
 * hands batches of text to takeOutput; the reporter then calls takeLine for the lines, and that
 * feeds the parser. The same batches are kept in recentLines_ as context for a failure. The reader
 * drains the reporter before it gives the exit status back, so run judges the outcome with the
 * output already handled.
 */
#include "LarkspireServer/Builds/XcodebuildStep.hpp"

#include "LarkspireServer/Builds/BuildFailureDiagnostics.hpp"
#include "LarkspireServer/Builds/XcodebuildCommand.hpp"
#include "TidewellKit/Support/Async.hpp"
#include "TidewellKit/Support/LineDecoding.hpp"

namespace lark {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tw::BuildPhase;

XcodebuildStep::XcodebuildStep(const BuildPlan& plan, std::shared_ptr<BuildReporter> reporter, ProcessRunner runner,
                               ToolPaths tools, fs::path workDirectory)
    : plan_(plan),
      reporter_(std::move(reporter)),
      runner_(std::move(runner)),
      tools_(std::move(tools)),
      workDirectory_(std::move(workDirectory)) {}

tw::Task<void> XcodebuildStep::run(std::string destination) {
  const auto resultBundle = workDirectory_ / "build.xcresult";
  // xcodebuild refuses to start when its result bundle path already exists, so a leftover bundle
  // has to go first. The error code keeps a failed removal from throwing here.
  std::error_code ec;
  fs::remove_all(resultBundle, ec);

  auto command = XcodebuildCommand::build(tools_, plan_, destination, resultBundle);
  reporter_->appendLog({"$ " + command.description(), ""});
  reporter_->setPhase(BuildPhase::building, "Starting xcodebuild…", 0.02);
  // A fresh parser keeps the outcome, errors and counts of an earlier run out of this one's
  // verdict.
  parser_ = XcodebuildOutputParser();

  const std::int32_t status = co_await stream(std::move(command));
  // This must come before the status is judged: a process stopped by a cancellation usually ends
  // with a nonzero status, which would otherwise be reported as a failed build.
  co_await tw::checkCancellation();

  using Outcome = XcodebuildOutputParser::Outcome;
  const auto outcome = parser_.outcome();
  if (status != 0 && outcome == Outcome::interrupted) throw tw::Cancelled();
  // Either sign is enough: a failed outcome in the output counts even with status 0, and the -1 of
  // a process whose exit was not reported counts as a failure too.
  const bool failed = status != 0 || outcome == Outcome::failed;
  if (!failed) co_return;

  reporter_->setDetail("Collecting errors…");
  const auto bundle = co_await readBuildResults(runner_, resultBundle, tools_);

  // The result bundle's issues replace the parsed ones rather than join them, so the same error is
  // not listed twice in two forms. Messages without a location are merged from both sources and
  // lose their duplicates below.
  std::vector<tw::CompilerIssue> errors = bundle && !bundle->issues.empty() ? bundle->issues : parser_.errors();
  std::vector<std::string> extra;
  if (bundle) extra = bundle->messages;
  extra.insert(extra.end(), parser_.genericErrors().begin(), parser_.genericErrors().end());
  extra = removingDuplicates(extra);
  const auto errorPhase = parser_.phase() == BuildPhase::preparing ? BuildPhase::building : parser_.phase();
  throw makeBuildFailure(errorPhase, errors, extra, recentLines(), status);
}

tw::Task<std::int32_t> XcodebuildStep::stream(Command command) {
  auto handle = std::make_shared<ProcessHandle>();
  // A cancellation that came before this point has no handler yet, so the handle is stopped before
  // the runner gets it.
  if (co_await tw::isCancelled()) handle->stop();
  auto output = runner_.streamOutput(command, handle);

  // The reader is no child of this task: a cancellation stops the process, and the reader still
  // logs and parses what the process prints until its output ends. It ends on the step's strand,
  // where this task waits, as its last act.
  auto self = shared_from_this();
  auto start = [self, output, handle](tw::Resumer<std::int32_t> done) {
    done.onCancel([handle] { handle->stop(); });
    auto reader = self->readOutput(output);
    asio::co_spawn(self->reporter_->strand(), std::move(reader), [done](std::exception_ptr error, std::int32_t status) {
      if (error)
        done.fail(error);
      else
        done.resume(status);
    });
  };
  auto reading = tw::bridge<std::int32_t>(
      std::move(start), tw::WaitRule{.handoff = tw::Handoff::continued, .cancel = tw::OnCancel::passedOn});
  co_return co_await std::move(reading);
}

tw::Task<std::int32_t> XcodebuildStep::readOutput(tw::AsyncStream<ProcessOutput> stream) {
  ProcessStreamGuard guard(stream);
  // Stays -1 if the stream ends without an exit event, which run treats as a failure.
  std::int32_t status = -1;
  for (;;) {
    auto batch = co_await stream.nextBatch();
    if (batch.empty()) break;
    for (auto& output : batch) {
      // The exit event only records the status. The loop goes on until an empty batch, so output
      // that arrives after it is still handled.
      if (output.kind == ProcessEvent::Kind::exited)
        status = output.status;
      else
        co_await takeOutput(std::move(output.text));
    }
  }
  // takeOutput can return before its own batch is fully delivered; without this wait the status
  // could overtake the last log lines and updates.
  co_await reporter_->drain();
  co_return status;
}

tw::Task<void> XcodebuildStep::handleOutputLine(std::string line) {
  // The line feed makes even an empty line a batch of one blank line, while handleOutput ignores
  // empty text.
  line += '\n';
  co_await handleOutput(std::move(line));
}

tw::Task<void> XcodebuildStep::handleOutput(std::string text) {
  co_await takeOutput(std::move(text));
  co_await reporter_->drain();
}

tw::Task<void> XcodebuildStep::takeOutput(std::string text) {
  if (text.empty()) co_return;
  if (text.back() != '\n') text += '\n';
  // The log writes the batch while its lines are parsed; the updates its lines cause go out as
  // they come, each with the lines up to the one that caused it.
  auto batch = std::make_shared<const std::string>(std::move(text));
  auto take = [this](std::string_view line) { takeLine(line); };
  const std::size_t count = co_await reporter_->reportOutput(batch, std::move(take));
  recentLines_.add(std::move(batch), count);
}

void XcodebuildStep::takeLine(std::string_view line) {
  if (parser_.consume(line)) reporter_->showOutputPhase(parser_.phase(), parser_.detail());
  // Runs for every line, changed or not, and stays cheap because computeProgress reuses its last
  // value while the inputs are the same.
  reporter_->setProgress(computeProgress());
}

// Package resolution is fixed at 0.03, below the 0.05 where the task-based estimate starts. With
// 40 of 200 expected tasks in a local build, the result is 0.2 * 0.75 + 0.05 = 0.20. The ratio is
// capped at 0.98, so a build with more tasks than expected stops at 0.785 before rounding. Without
// a positive expected count there is no estimate, which also rules out a division by zero.
std::optional<double> XcodebuildStep::progressEstimate(BuildPhase parserPhase, std::int64_t taskCount,
                                                       std::optional<std::int64_t> expectedTaskCount,
                                                       std::optional<tw::DeployMode> deployMode) {
  if (parserPhase == BuildPhase::resolvingPackages) return 0.03;
  if (expectedTaskCount && *expectedTaskCount > 0) {
    // The share is written as the difference of the two phase starts on purpose: in double
    // arithmetic 0.7 - 0.05 is just below 0.65, and results on a half hundredth round down.
    constexpr double localShare = 0.75;
    constexpr double remoteShare = 0.7 - 0.05;
    const double share = deployMode == tw::DeployMode::remote ? remoteShare : localShare;
    const double ratio = double(taskCount) / double(*expectedTaskCount);
    return BuildReporter::hundredths(std::min(0.98, ratio) * share + 0.05);
  }
  return std::nullopt;
}

std::optional<double> XcodebuildStep::computeProgress() {
  const ProgressInputs inputs{parser_.phase(), parser_.taskCount(), expectedTaskCount_, reporter_->deployMode()};
  // An empty progressInputs_ differs from any inputs, so the first call always computes. The
  // deploy mode is read anew each time, so a change of it is noticed as well.
  if (inputs != progressInputs_) {
    progressInputs_ = inputs;
    progress_ = progressEstimate(inputs.phase, inputs.taskCount, inputs.expected, inputs.deployMode);
  }
  return progress_;
}

void XcodebuildStep::RecentLines::add(std::shared_ptr<const std::string> text, std::size_t lineCount) {
  if (lineCount == 0) return;
  batches_.push_back({std::move(text), lineCount});
  keptLines_ += lineCount;
  seenLines_ += lineCount;
  // Whole batches are dropped, and only while the rest still holds the limit. With batches of 300,
  // 200 and 250 lines, 750 - 300 = 450 lets the first go, and 450 - 200 = 250 keeps the second. A
  // lone batch stays whatever its size, so front() is always valid.
  while (keptLines_ - batches_.front().lineCount >= recentLinesLimit) {
    keptLines_ -= batches_.front().lineCount;
    batches_.pop_front();
  }
}

// The size depends on the lines seen, not on how they were batched: 400 seen gives 400 lines, 401
// gives 301, 500 gives 400 again and 501 gives 301.
std::vector<std::string> XcodebuildStep::RecentLines::lines() const {
  // Up to the limit every line stays; the line after a full window drops the oldest
  // recentLinesTrim, and the window fills up again.
  const std::size_t size = seenLines_ <= recentLinesLimit
                               ? static_cast<std::size_t>(seenLines_)
                               : recentLinesLimit - recentLinesTrim + 1 +
                                     static_cast<std::size_t>((seenLines_ - recentLinesLimit - 1) % recentLinesTrim);
  std::vector<std::string> out;
  out.reserve(size);
  // Cannot wrap below zero: add keeps at least the limit, or everything seen so far, and the
  // window is never larger than that.
  std::size_t skip = keptLines_ - size;
  for (const auto& batch : batches_)
    tw::forEachLine(*batch.text, [&](std::string_view line) {
      if (skip > 0)
        --skip;
      else
        out.emplace_back(line);
    });
  return out;
}

}  // namespace lark

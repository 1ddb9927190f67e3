// The build step: xcodebuild as a streamed subprocess, its output into the log, the parser and
// the progress, and a failed build turned into one BuildError.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>

#include "LarkspireServer/Builds/BuildFailureDiagnostics.hpp"
#include "LarkspireServer/Builds/BuildPipeline.hpp"

namespace lark {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tw::BuildPhase;

// Puts together the arguments of one build from its parameters alone. The project's own arguments
// come right after the tool's name, and the build action closes the list.
Command BuildPipeline::xcodebuildCommand(const ToolPaths& tools, const BuildPlan& plan, const std::string& destination,
                                         const fs::path& resultBundle) {
  Command command{.executable = tools.xcrun};
  auto& a = command.arguments;
  a.push_back("xcodebuild");
  for (auto& arg : plan.project.xcodebuildArguments()) a.push_back(std::move(arg));
  a.insert(a.end(), {"-scheme", plan.scheme, "-configuration", plan.configuration, "-destination", destination,
                     "-allowProvisioningUpdates", "-hideShellScriptEnvironment", "-resultBundlePath",
                     resultBundle.string(), "build"});
  return command;
}

tw::Task<void> BuildPipeline::runXcodebuild(std::string destination) {
  const auto resultBundle = workDirectory_ / "build.xcresult";
  std::error_code ec;
  // xcodebuild refuses to write a result bundle to a path that already exists, so a leftover is
  // removed first. The error code overload keeps a missing bundle or a failed removal from
  // throwing here.
  fs::remove_all(resultBundle, ec);

  auto command = xcodebuildCommand(env_.tools, plan_, destination, resultBundle);
  appendLog({"$ " + command.description(), ""});
  setPhase(BuildPhase::building, "Starting xcodebuild…", 0.02);
  parser_ = XcodebuildOutputParser();

  const std::int32_t status = co_await streamXcodebuild(std::move(command));
  // A cancelled build can come back from the stream with an ordinary status, because the reader
  // runs on until the output ends. Checking first keeps the stopped process from being reported as
  // a compile failure.
  co_await tw::checkCancellation();

  using Outcome = XcodebuildOutputParser::Outcome;
  const auto outcome = parser_.outcome();
  // An interrupted xcodebuild counts as cancelled, not failed, but only with a nonzero status.
  // Apart from that, either sign is enough for a failure: status 65 fails whatever the parser saw,
  // and status 0 still fails when the parser saw a failed outcome.
  if (status != 0 && outcome == Outcome::interrupted) throw tw::Cancelled();
  const bool failed = status != 0 || outcome == Outcome::failed;
  if (!failed) co_return;

  detail_ = "Collecting errors…";
  dirty_ = true;
  const auto bundle = co_await readBuildResults(env_.runner, resultBundle, env_.tools);

  // The bundle's issues win when there are any; with no bundle, or one without issues, the errors
  // parsed from the output are used. The general messages of both sources are joined instead, so
  // duplicates are removed afterwards.
  std::vector<tw::CompilerIssue> errors = bundle && !bundle->issues.empty() ? bundle->issues : parser_.errors();
  std::vector<std::string> extra;
  if (bundle) extra = bundle->messages;
  extra.insert(extra.end(), parser_.genericErrors().begin(), parser_.genericErrors().end());
  extra = removingDuplicates(extra);
  // A parser still at preparing saw no later phase, yet xcodebuild was already running, so the
  // failure is reported under building.
  const auto errorPhase = parser_.phase() == BuildPhase::preparing ? BuildPhase::building : parser_.phase();
  throw makeBuildFailure(errorPhase, errors, extra, recentLines_, status);
}

tw::Task<std::int32_t> BuildPipeline::streamXcodebuild(Command command) {
  auto handle = std::make_shared<ProcessHandle>();
  auto cancellation = co_await asio::this_coro::cancellation_state;
  // A cancellation that came earlier is not signalled again to the slot assigned below, so it is
  // passed on to the handle here.
  if (cancellation.cancelled() != asio::cancellation_type::none) handle->stop();
  auto stream = env_.runner.stream(command, handle);

  // The reader is no child of this task: a cancellation stops the process, and the reader still
  // logs and parses what the process prints until its output ends.
  auto self = shared_from_this();
  auto initiation = [self, stream, handle](auto handler) {
    // The slot belongs to the handler and is taken before the handler is moved into shared
    // storage.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([handle](asio::cancellation_type) { handle->stop(); });
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto reader = self->readOutput(stream);
    // The reader runs on the build's strand, where it can change phase, progress and log. The slot
    // is cleared before the handler resumes the task, so a later cancellation no longer reaches
    // this process.
    asio::co_spawn(self->strand_, std::move(reader), [h, slot](std::exception_ptr error, std::int32_t status) mutable {
      if (slot.is_connected()) slot.clear();
      std::move(*h)(error, status);
    });
  };
  const auto status = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::int32_t)>(
      std::move(initiation), asio::use_awaitable);
  co_return status;
}

tw::Task<std::int32_t> BuildPipeline::readOutput(tw::AsyncStream<ProcessEvent> stream) {
  ProcessStreamGuard guard(stream);
  // Stays -1 when the stream ends without an exit event, which runXcodebuild then treats as a
  // nonzero status.
  std::int32_t status = -1;
  for (;;) {
    auto batch = co_await stream.nextBatch();
    // An empty batch marks the end of the stream. Lines are awaited one by one, so log and parser
    // see them in the order received.
    if (batch.empty()) break;
    for (auto& event : batch) {
      if (event.kind == ProcessEvent::Kind::exited)
        status = event.status;
      else
        co_await handleOutputLine(std::move(event.line));
    }
  }
  co_return status;
}

tw::Task<void> BuildPipeline::handleOutputLine(std::string line) {
  appendLog({line});
  // At the limit the oldest recentLinesTrim lines go in one block, so the vector is not shifted
  // for each new line. What remains is the tail that makeBuildFailure receives.
  if (recentLines_.size() >= recentLinesLimit) {
    recentLines_.push_back(line);
    recentLines_.erase(recentLines_.begin(), recentLines_.begin() + recentLinesTrim);
  } else {
    recentLines_.push_back(line);
  }

  // Remembered before the parser runs, so that a line which changes the phase forces a flush,
  // while other changes only mark the state dirty.
  const auto before = phase_;
  if (parser_.consume(line)) {
    phase_ = parser_.phase();
    detail_ = parser_.detail();
    dirty_ = true;
  }
  const auto estimate = computeProgress();
  if (estimate != progress_) {
    progress_ = estimate;
    dirty_ = true;
  }
  co_await flush(phase_ != before);
}

}  // namespace lark

#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "LarkspireServer/Host/ChildProcess.hpp"
#include "LarkspireServer/Host/Command.hpp"
#include "LarkspireServer/Host/ProcessEvent.hpp"
#include "LarkspireServer/Host/ProcessHandle.hpp"
#include "LarkspireServer/Host/ProcessOutput.hpp"
#include "LarkspireServer/Host/ProcessResult.hpp"
#include "LarkspireServer/Host/ProcessRunnerError.hpp"
#include "TidewellKit/Support/AsyncStream.hpp"
#include "TidewellKit/Support/Runtime.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace lark {

// Runs every external tool: streams its output lines while they are written, ends the stream with
// the exit status, stops a process in stages on request. Keeps no state between runs; cheap to
// copy. The pipes, the exit watch and the timers run on `executor` (the background pool in the
// application; any executor in tests).
class ProcessRunner {
 public:
  struct Timing {
    // How long the stream waits for the pipes after the exit (a descendant may hold them open).
    static constexpr std::chrono::nanoseconds defaultExitGrace = std::chrono::milliseconds(2000);

    std::chrono::nanoseconds exitGrace = defaultExitGrace;
    StopStages stop;
  };

  // What a child's output may cost us, whatever it prints. A line longer than lineLimit is handed
  // on cut: its first lineLimit bytes followed by cutLineMark, the rest of it dropped. A stream's
  // consumer that falls backlogLimit behind stops the reading of both pipes until it has taken
  // some; the child then waits in its writes, as under a slow terminal. 1 MiB is far beyond the
  // longest lines a build prints in earnest (compiler command lines); 4 MiB is four of the
  // largest reads, so a consumer that keeps up never makes the reading wait.
  static constexpr std::size_t lineLimit = 1 << 20;
  static constexpr std::size_t backlogLimit = 4 << 20;
  static constexpr std::string_view cutLineMark = " [… line cut]";

  explicit ProcessRunner(tw::Executor executor);
  ProcessRunner(tw::Executor executor, Timing timing);

  // Starts the command now and returns its events: stdOut/stdErr lines, then one exited, then the
  // normal end. A command that cannot start gives no event and ends with
  // ProcessRunnerError::launchFailed; with a handle whose stop was requested before the start, it
  // is not started and the stream ends with tw::Cancelled. A consumer that leaves before the end
  // calls cancel() on the stream (or holds a ProcessStreamGuard): the process is then stopped in
  // stages.
  tw::AsyncStream<ProcessEvent> stream(const Command& command, std::shared_ptr<ProcessHandle> handle = nullptr) const;
  // The same run, its lines handed over as each read gives them: one ProcessOutput per read of a
  // pipe with that read's complete lines (a partial last line waits for the next read, or for the
  // end), then one exited. The same lines, in the same order per pipe, as stream gives.
  tw::AsyncStream<ProcessOutput> streamOutput(const Command& command,
                                              std::shared_ptr<ProcessHandle> handle = nullptr) const;

  // Drains the stream into a result. Fails with launchFailed, or tw::Cancelled when the calling
  // task is cancelled (the process is then stopped in stages). A non-zero exit is no failure.
  tw::Task<ProcessResult> run(Command command) const;

  // The same, bounded by a time-out on the continuous clock: ProcessRunnerError::timedOut with the
  // whole seconds when it elapses first (the process is then stopped in stages).
  tw::Task<ProcessResult> run(Command command, std::chrono::nanoseconds timeout) const;

  // The staged stop: SIGINT now, SIGTERM after stages.terminateAfter and SIGKILL after
  // stages.killAfter while it still runs. Nothing when the process is not running. Returns at once.
  static void stopProcess(const std::shared_ptr<ChildProcess>& process);

  // The lines themselves are cut and decoded by tw::splitLines and tw::decodeLine
  // (TidewellKit/Support/LineDecoding.hpp).

  // Cuts one pipe's output into decoded lines as it arrives. Lines are taken straight out of each
  // read; only a trailing partial line is kept until the next read, so a line (and a character)
  // split across reads is decoded once, whole. A line longer than `limit` bytes is handed on as
  // soon as it passes the limit, cut (at a character's start) and marked with cutLineMark; the
  // rest of it, up to its line feed, is dropped.
  class LineSplitter {
   public:
    explicit LineSplitter(std::size_t limit = lineLimit) : limit_(limit) {}

    // Appends the lines that `chunk` completes to `text`, each decoded and followed by a line feed.
    void feed(std::span<const std::uint8_t> chunk, std::string& text);
    // Appends an event of `kind` for every line that `chunk` completes.
    void feed(std::span<const std::uint8_t> chunk, ProcessEvent::Kind kind, std::vector<ProcessEvent>& events);
    // The bytes after the last line feed, decoded; nothing when there are none. Empties the splitter.
    std::optional<std::string> finish();

   private:
    void appendLines(const std::uint8_t* data, std::size_t size, std::string& text) const;
    void appendCut(const std::uint8_t* data, std::size_t size, std::string& text) const;

    std::size_t limit_;
    tw::Bytes pending_;      // at most limit_ bytes
    bool dropping_ = false;  // in the tail of a cut line
    std::string scratch_;    // the event form's lines, kept for its capacity
    std::size_t lastLineCount_ = 0;
  };

  const tw::Executor& executor() const { return executor_; }
  const Timing& timing() const { return timing_; }

 private:
  template <class Output>
  tw::AsyncStream<Output> start(const Command& command, std::shared_ptr<ProcessHandle> handle) const;

  tw::Executor executor_;
  Timing timing_;
  std::shared_ptr<platform::ProcessLayer> processes_;  // starts, signals and reaps the children
};

// Cancels a process stream that has not ended when the guard goes away, so a consumer that leaves
// early (an error, its task cancelled) stops the process.
template <class Output = ProcessEvent>
class ProcessStreamGuard {
 public:
  explicit ProcessStreamGuard(tw::AsyncStream<Output> stream) : stream_(std::move(stream)) {}
  ~ProcessStreamGuard() {
    if (!stream_.isEnded()) stream_.cancel();
  }
  ProcessStreamGuard(const ProcessStreamGuard&) = delete;
  ProcessStreamGuard& operator=(const ProcessStreamGuard&) = delete;

 private:
  tw::AsyncStream<Output> stream_;
};

}  // namespace lark

#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/ProcessLayer.hpp"
#include "TidewellKit/Support/Runtime.hpp"

namespace lark {

// The durations of the staged stop, counted from the interrupt.
struct StopStages {
  static constexpr std::chrono::nanoseconds defaultTerminateAfter = std::chrono::seconds(5);
  static constexpr std::chrono::nanoseconds defaultKillAfter = std::chrono::seconds(10);

  std::chrono::nanoseconds terminateAfter = defaultTerminateAfter;  // SIGTERM
  std::chrono::nanoseconds killAfter = defaultKillAfter;            // SIGKILL
};

// A started subprocess as the runner and the stop handle see it. Signals go through a pidfd, and
// only until the child has been reaped, so a reused process id is never signalled.
// Thread-safe: its few fields sit behind a mutex.
class ChildProcess {
 public:
  // `executor` runs the stop stages' timers; `processes` signals and reaps the child.
  ChildProcess(tw::Executor executor, StopStages stages, std::shared_ptr<platform::ProcessLayer> processes);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // True from the start until the child has been reaped.
  bool isRunning() const;
  // The process id, once started.
  std::optional<pid_t> processIdentifier() const;
  // The termination status once reaped: the exit status, or the number of the signal that ended it.
  std::optional<std::int32_t> terminationStatus() const;

  // Sends a signal while the child is running; false when it is not (or the signal failed).
  bool signal(int signalNumber) const;

  const tw::Executor& executor() const { return executor_; }
  const StopStages& stopStages() const { return stages_; }

  // The runner's side. Once the spawn succeeded; takes ownership of pidfd.
  void started(pid_t pid, int pidfd);
  // When the pidfd reports the exit: reaps without blocking. Gives the termination status, or
  // nothing when the child has not ended yet.
  std::optional<std::int32_t> reap();
  int pidfd() const;

 private:
  tw::Executor executor_;
  StopStages stages_;
  std::shared_ptr<platform::ProcessLayer> processes_;
  mutable std::mutex mutex_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool running_ = false;
  std::optional<std::int32_t> status_;
};

}  // namespace lark

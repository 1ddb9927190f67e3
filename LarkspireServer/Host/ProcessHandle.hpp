#pragma once
#include <memory>
#include <mutex>

#include "LarkspireServer/Host/ChildProcess.hpp"

namespace lark {

// Stops a streamed subprocess, also one that has not started yet. Shared between the caller and
// the runner (std::shared_ptr); make a new one for each run that may have to be stopped.
class ProcessHandle {
 public:
  struct State {
    std::shared_ptr<ChildProcess> process;  // stored by the runner at the start, never cleared
    bool stopRequested = false;             // never reset
  };

  // Requests the stop and, when the process exists, starts its staged stop. Any thread, any
  // number of times (each call while it runs starts its own staged stop), before, during or after
  // the run.
  void stop();

  bool isStopRequested() const;
  std::shared_ptr<ChildProcess> process() const;

 private:
  friend class ProcessRunner;
  mutable std::mutex mutex_;
  State state_;
};

}  // namespace lark

/*
 * Guards the stop request and the child with one mutex, so threads see both consistently.
 */
#include "LarkspireServer/Host/ProcessHandle.hpp"

#include "LarkspireServer/Host/ProcessRunner.hpp"

namespace lark {

void ProcessHandle::stop() {
  std::shared_ptr<ChildProcess> process;
  {
    std::lock_guard lock(mutex_);
    state_.stopRequested = true;
    process = state_.process;
  }
  // The copied pointer keeps the child alive after unlocking; before the start it is null.
  if (process) ProcessRunner::stopProcess(process);
}

bool ProcessHandle::isStopRequested() const {
  std::lock_guard lock(mutex_);
  return state_.stopRequested;
}

std::shared_ptr<ChildProcess> ProcessHandle::process() const {
  std::lock_guard lock(mutex_);
  return state_.process;
}

}  // namespace lark

#include "LarkspireServer/Host/ChildProcess.hpp"


namespace lark {

ChildProcess::ChildProcess(tw::Executor executor, StopStages stages, std::shared_ptr<platform::ProcessLayer> processes)
    : executor_(std::move(executor)), stages_(stages), processes_(std::move(processes)) {}

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) {
    // Normally reaped long before; a child still unreaped here would otherwise stay a zombie.
    if (running_) processes_->reap(pidfd_);
    processes_->closeDescriptor(pidfd_);
  }
}

void ChildProcess::started(pid_t pid, int pidfd) {
  std::lock_guard lock(mutex_);
  pid_ = pid;
  pidfd_ = pidfd;
  running_ = true;
}

bool ChildProcess::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::optional<pid_t> ChildProcess::processIdentifier() const {
  std::lock_guard lock(mutex_);
  if (pid_ < 0) return std::nullopt;
  return pid_;
}

std::optional<std::int32_t> ChildProcess::terminationStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

int ChildProcess::pidfd() const {
  std::lock_guard lock(mutex_);
  return pidfd_;
}

bool ChildProcess::signal(int signalNumber) const {
  std::lock_guard lock(mutex_);
  // Held while signalling so the reap cannot slip in between: a pidfd never names another process,
  // and an unreaped child keeps its id.
  if (!running_) return false;
  return processes_->signal(pidfd_, signalNumber);
}

std::optional<std::int32_t> ChildProcess::reap() {
  std::lock_guard lock(mutex_);
  if (!running_) return status_;
  using Kind = platform::ProcessLayer::Reaped::Kind;
  const auto reaped = processes_->reap(pidfd_);
  if (reaped.kind == Kind::running || reaped.kind == Kind::interrupted) return std::nullopt;
  // Lost: someone else reaped it; its status is lost (-1).
  running_ = false;
  status_ = reaped.status;
  return status_;
}

}  // namespace lark

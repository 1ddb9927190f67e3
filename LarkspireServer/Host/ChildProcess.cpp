#include "LarkspireServer/Host/ChildProcess.hpp"

#include <signal.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

namespace lark {

ChildProcess::ChildProcess(tw::Executor executor, StopStages stages)
    : executor_(std::move(executor)), stages_(stages) {}

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) {
    // Normally reaped long before; a child still unreaped here would otherwise stay a zombie.
    if (running_) {
      siginfo_t info{};
      ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
    }
    ::close(pidfd_);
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
  return ::pidfd_send_signal(pidfd_, signalNumber, nullptr, 0) == 0;
}

std::optional<std::int32_t> ChildProcess::reap() {
  std::lock_guard lock(mutex_);
  if (!running_) return status_;
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) != 0) {
    if (errno == EINTR) return std::nullopt;
    // ECHILD: someone else reaped it; its status is lost.
    running_ = false;
    status_ = -1;
    return status_;
  }
  if (info.si_pid == 0) return std::nullopt;
  running_ = false;
  // Like the platform's terminationStatus: the exit status, or the signal that ended the process.
  status_ = info.si_status;
  return status_;
}

}  // namespace lark

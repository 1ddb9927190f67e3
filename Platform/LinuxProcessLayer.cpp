#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "Platform/ProcessLayer.hpp"
#include "Platform/SpawnAttributes.hpp"

namespace platform {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// posix_spawn stays cheap for a large parent, where fork would copy its page tables.
// Returns 0 and the pid, or the errno of the failure.
int spawn(const ProcessLayer::SpawnRequest& request, int stdoutWrite, int stderrWrite, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stdoutWrite, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stderrWrite, STDERR_FILENO);
  // Only 0, 1 and 2 reach the child: a descriptor opened without close-on-exec anywhere in this
  // process (a socket, a library's file) would otherwise leak into every tool we run.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (request.workingDirectory) posix_spawn_file_actions_addchdir_np(&actions, request.workingDirectory->c_str());

  posix_spawnattr_t attr;
  initSpawnAttributes(attr);

  std::string path = request.executable;
  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> args = request.arguments;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = request.environment;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = path.empty() ? ENOENT : ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

int LinuxProcessLayer::spawnWithPipes(const SpawnRequest& request, Spawned& spawned) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return errno;
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return errno;
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);
  if (request.pipeCapacity > 0) {
    // A refusal (above the system's limit, or the user's pipe quota spent) keeps the default size.
    const int capacity = static_cast<int>(std::min<std::size_t>(request.pipeCapacity, 1 << 30));
    ::fcntl(outRead.fd, F_SETPIPE_SZ, capacity);
    ::fcntl(errRead.fd, F_SETPIPE_SZ, capacity);
  }

  pid_t pid = -1;
  if (int rc = spawn(request, outWrite.fd, errWrite.fd, pid); rc != 0) return rc;
  // Our own pipe ends: only the child's copies remain, so end of file comes when it (and whatever
  // inherited them) closes them.
  ::close(outWrite.release());
  ::close(errWrite.release());

  int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    int error = errno;
    ::kill(pid, SIGKILL);  // not yet reaped, so the id is still this child's
    ::waitpid(pid, nullptr, 0);
    return error;
  }
  spawned.pid = pid;
  spawned.pidfd = pidfd;
  spawned.exitWatch = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
  spawned.stdoutRead = outRead.release();
  spawned.stderrRead = errRead.release();
  return 0;
}

bool LinuxProcessLayer::signal(int pidfd, int signalNumber) {
  return ::pidfd_send_signal(pidfd, signalNumber, nullptr, 0) == 0;
}

ProcessLayer::Reaped LinuxProcessLayer::reap(int pidfd) {
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0)
    return {errno == EINTR ? Reaped::Kind::interrupted : Reaped::Kind::lost, -1};
  if (info.si_pid == 0) return {Reaped::Kind::running, -1};
  // Like the platform's terminationStatus: the exit status, or the signal that ended the process.
  return {Reaped::Kind::ended, info.si_status};
}

void LinuxProcessLayer::closeDescriptor(int fd) { ::close(fd); }

std::shared_ptr<ProcessLayer> makeProcessLayer() { return std::make_shared<LinuxProcessLayer>(); }

}  // namespace platform

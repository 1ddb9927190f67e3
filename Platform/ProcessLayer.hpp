#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Starting child processes and keeping hold of them by a process descriptor (a pidfd on Linux),
// which never names another process, so a reused process id is never signalled or reaped.
// Thread-safe: it holds no state; the caller owns every descriptor it hands out.
class ProcessLayer {
 public:
  struct SpawnRequest {
    std::string executable;                // empty: fails with ENOENT
    std::vector<std::string> arguments;    // after the executable's own name
    std::vector<std::string> environment;  // "NAME=value", the child's whole environment
    std::optional<std::string> workingDirectory;
    // When not 0, the output pipes are asked to hold this many bytes (best effort, within the
    // system's limit), so a fast writer fills them in fewer, larger steps.
    std::size_t pipeCapacity = 0;
  };
  // A started child; every descriptor is close-on-exec and the caller's to close.
  struct Spawned {
    pid_t pid = -1;
    int pidfd = -1;
    int exitWatch = -1;  // a second descriptor of the process for a reader to wait on; -1 if none
    int stdoutRead = -1;
    int stderrRead = -1;
  };
  // What a reap found.
  struct Reaped {
    enum class Kind { running, interrupted, ended, lost } kind = Kind::running;
    std::int32_t status = -1;  // when ended: the exit status, or the number of the signal that ended it
  };

  virtual ~ProcessLayer() = default;

  // Starts the child with its standard input on /dev/null, its output and errors on two pipes,
  // no other descriptor, no blocked signal and every disposition at its default. 0 with the child
  // in `spawned`, or the errno of the failure, with nothing left open or running.
  virtual int spawnWithPipes(const SpawnRequest& request, Spawned& spawned) = 0;
  // Sends a signal through the process descriptor; the caller makes sure the child is not yet
  // reaped. False when the signal failed.
  virtual bool signal(int pidfd, int signalNumber) = 0;
  // Reaps the child if it has ended, without blocking. `lost` when another waiter reaped it.
  virtual Reaped reap(int pidfd) = 0;
  virtual void closeDescriptor(int fd) = 0;
};

// posix_spawn, pidfd_open, pidfd_send_signal and waitid(P_PIDFD).
class LinuxProcessLayer : public ProcessLayer {
 public:
  int spawnWithPipes(const SpawnRequest& request, Spawned& spawned) override;
  bool signal(int pidfd, int signalNumber) override;
  Reaped reap(int pidfd) override;
  void closeDescriptor(int fd) override;
};

// The platform's process layer.
std::shared_ptr<ProcessLayer> makeProcessLayer();

}  // namespace platform

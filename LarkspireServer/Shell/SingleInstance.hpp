#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include "TidewellKit/Support/Error.hpp"

namespace lark {

// One running copy per data folder: an exclusive lock on "instance.lock" beside the state files
// it protects, held for the life of the process, whatever scratch folder this start chose. The
// running copy hears a second start ask it to show its window on a local socket in its private
// scratch folder; the lock file names that socket, so a start with another scratch folder still
// finds it.
//
// Threads: acquire() and tellRunningCopy() block briefly and may run on any thread; the listener
// thread calls `onShow` on itself. Failures: acquire() gives nothing when another process holds
// the lock and throws LockFailed when the lock cannot be taken for any other reason (it never
// lets a copy run unchecked); a listener that cannot be set up is logged and the copy runs
// without it.
class SingleInstance {
 public:
  // The lock could not be taken, and not because another copy holds it. what() names the path and
  // the reason.
  class LockFailed : public tw::Error {
   public:
    using Error::Error;
  };

  // `dataFolder` holds the state files (created with mode 0700 when missing); `socketFolder` must
  // be private to the user (mode 0700).
  static std::optional<SingleInstance> acquire(const std::filesystem::path& dataFolder,
                                               const std::filesystem::path& socketFolder);
  // Asks the copy that holds the lock of `dataFolder` to show its window; false when nobody answered.
  static bool tellRunningCopy(const std::filesystem::path& dataFolder);

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  ~SingleInstance();

  // Listens on the socket in a thread of its own and calls `onShow` for every "show" request. A
  // failing accept (descriptors run out) is retried after a pause of 10 ms doubling up to 1 s,
  // logged once per run of failures.
  void listen(std::function<void()> onShow);

  // The show socket of this copy (it exists while the copy listens).
  const std::filesystem::path& socketPath() const { return socketPath_; }

 private:
  SingleInstance(int lockFD, std::filesystem::path socketPath);
  int lockFD_ = -1;
  int listenFD_ = -1;
  int wakeFD_[2] = {-1, -1};
  std::filesystem::path socketPath_;
  std::unique_ptr<std::thread> listener_;
};

}  // namespace lark

#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>

namespace lark {

// One running copy per user: an exclusive lock on "instance.lock" in the user's private runtime
// folder, held for the life of the process, and a local socket ("instance.sock") on which the
// running copy hears a second start ask it to show its window.
//
// Threads: acquire() and tellRunningCopy() block briefly and may run on any thread; the listener
// thread calls `onShow` on itself. Failures: acquire() gives nothing when another process holds
// the lock; a listener that cannot be set up is logged and the copy runs without it.
class SingleInstance {
 public:
  // `folder` must be private to the user (mode 0700).
  static std::optional<SingleInstance> acquire(const std::filesystem::path& folder);
  // Asks the running copy to show its window; false when nobody answered.
  static bool tellRunningCopy(const std::filesystem::path& folder);

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  ~SingleInstance();

  // Listens on the socket in a thread of its own and calls `onShow` for every "show" request.
  void listen(std::function<void()> onShow);

 private:
  SingleInstance(int lockFD, std::filesystem::path folder);
  int lockFD_ = -1;
  int listenFD_ = -1;
  int wakeFD_[2] = {-1, -1};
  std::filesystem::path folder_;
  std::unique_ptr<std::thread> listener_;
};

}  // namespace lark

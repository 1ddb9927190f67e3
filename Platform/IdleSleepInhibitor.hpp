#pragma once
#include <memory>
#include <string>

namespace platform {

// Keeps the machine from going to sleep while nobody uses it, for as long as a lock is held.
// On Linux a lock is a systemd-logind inhibitor taken over the system bus; releasing it closes
// its descriptor.
class IdleSleepInhibitor {
 public:
  using LockID = int;

  struct Request {
    std::string what = "idle";  // what is inhibited
    std::string who;            // the application, as the system lists it
    std::string why;            // the reason the system shows
    std::string mode = "block";
  };

  virtual ~IdleSleepInhibitor() = default;

  // 0 on success, with the lock's identifier in `lock`; otherwise a non-zero code (a negative
  // errno on Linux) and no lock.
  virtual int acquire(const Request& request, LockID& lock) = 0;
  virtual void release(LockID lock) = 0;
};

// systemd-logind's Inhibit over the system bus (sd-bus). Fails with the bus's code where no
// system bus or logind answers.
class LogindIdleSleepInhibitor : public IdleSleepInhibitor {
 public:
  int acquire(const Request& request, LockID& lock) override;
  void release(LockID lock) override;
};

// The platform's inhibitor.
std::shared_ptr<IdleSleepInhibitor> makeIdleSleepInhibitor();

}  // namespace platform

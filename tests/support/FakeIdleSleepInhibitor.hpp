#pragma once
#include <vector>

#include "Platform/IdleSleepInhibitor.hpp"

namespace larktest {

// Records every lock taken and released; fails with `failWith` while it is non-zero.
class FakeIdleSleepInhibitor : public platform::IdleSleepInhibitor {
 public:
  int acquire(const Request& request, LockID& lock) override {
    ++attempts;
    if (failWith != 0) return failWith;
    requests.push_back(request);
    lock = nextID++;
    held.push_back(lock);
    return 0;
  }
  void release(LockID lock) override {
    released.push_back(lock);
    std::erase(held, lock);
  }

  int failWith = 0;
  int attempts = 0;
  std::vector<Request> requests;
  std::vector<LockID> held;
  std::vector<LockID> released;

 private:
  LockID nextID = 100;
};

}  // namespace larktest

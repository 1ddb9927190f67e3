#include <gtest/gtest.h>
#include <fcntl.h>

#include "Platform/IdleSleepInhibitor.hpp"

// Where logind runs this takes and drops a real lock; elsewhere (CI) it must fail with a code
// instead of hanging or crashing.
TEST(LogindIdleSleepInhibitor, TakesARealLockOrFailsWithACode) {
  platform::LogindIdleSleepInhibitor inhibitor;
  platform::IdleSleepInhibitor::Request request{.who = "Larkspire tests", .why = "Testing the idle-sleep lock"};
  platform::IdleSleepInhibitor::LockID lock = -1;
  int code = inhibitor.acquire(request, lock);
  if (code == 0) {
    EXPECT_GE(::fcntl(lock, F_GETFD), 0);
    inhibitor.release(lock);
    EXPECT_LT(::fcntl(lock, F_GETFD), 0);
  } else {
    EXPECT_LT(code, 0);
    EXPECT_EQ(lock, -1);
  }
}

/*
 * Checks that the switch for keeping the machine awake, its saved setting and the idle lock it
 * takes stay in step. Each test builds a SleepPreventer over the fixture's settings file and fake
 * inhibitor, then reads back both sides: the object's own answers and what the fake recorded. The
 * setting tells what the user wants and the assertion tells whether the lock is held, so the two
 * can differ when taking the lock fails.
 */
#include <gtest/gtest.h>

#include "LarkspireServer/Host/SleepPreventer.hpp"
#include "tests/support/FakeIdleSleepInhibitor.hpp"
#include "tests/support/TestSupport.hpp"

using lark::SleepPreventer;
using lark::UserDefaults;
using larktest::FakeIdleSleepInhibitor;

namespace {

class SleepPreventerTest : public ::testing::Test {
 protected:
  // Declared before defaults because members initialise in this order and the settings path is
  // built from dir.
  larktest::TempDir dir;
  UserDefaults defaults{dir / "defaults.json"};
  std::shared_ptr<FakeIdleSleepInhibitor> inhibitor = std::make_shared<FakeIdleSleepInhibitor>();
};

}  // namespace

TEST_F(SleepPreventerTest, AbsentSettingStartsOffWithoutALock) {
  SleepPreventer p(defaults, inhibitor);
  EXPECT_FALSE(p.isEnabled());
  EXPECT_FALSE(p.holdsAssertion());
  EXPECT_EQ(inhibitor->attempts, 0);
  EXPECT_FALSE(defaults.optionalBoolean("KeepMacAwake").has_value());  // creation writes nothing
}

TEST_F(SleepPreventerTest, SavedOnTakesTheIdleLockAtStartAndReleasesItAtTheEnd) {
  defaults.set("KeepMacAwake", true);
  {
    SleepPreventer p(defaults, inhibitor);
    EXPECT_TRUE(p.isEnabled());
    EXPECT_TRUE(p.holdsAssertion());
    ASSERT_EQ(inhibitor->requests.size(), 1u);
    const auto& r = inhibitor->requests[0];
    EXPECT_EQ(r.what, "idle");
    EXPECT_EQ(r.mode, "block");
    EXPECT_EQ(r.why, "Larkspire is waiting for build requests");
    EXPECT_EQ(r.who, "Larkspire");
  }
  // Read after the inner scope has destroyed p; the fixture's own shared_ptr keeps the fake alive
  // for this check.
  EXPECT_TRUE(inhibitor->held.empty());
  EXPECT_EQ(inhibitor->released.size(), 1u);
}

TEST_F(SleepPreventerTest, TurningOnTwiceTakesOneLockAndNotifiesOnce) {
  SleepPreventer p(defaults, inhibitor);
  int notified = 0;
  auto token = p.observeEnabled([&](const bool&) { ++notified; });
  p.setEnabled(true);
  p.setEnabled(true);
  // Registering the observer and repeating the same value add no calls, so the two
  // setEnabled(true) calls count as one change.
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(inhibitor->attempts, 1);
  EXPECT_EQ(inhibitor->held.size(), 1u);
  EXPECT_EQ(defaults.optionalBoolean("KeepMacAwake"), true);

  p.setEnabled(false);
  EXPECT_EQ(notified, 2);
  EXPECT_FALSE(p.holdsAssertion());
  EXPECT_TRUE(inhibitor->held.empty());
  EXPECT_EQ(defaults.optionalBoolean("KeepMacAwake"), false);
}

TEST_F(SleepPreventerTest, AFailedLockIsLoggedKeepsTheSettingAndIsRetriedAfterOffAndOn) {
  larktest::LogCapture log;
  inhibitor->failWith = -2;
  SleepPreventer p(defaults, inhibitor);
  p.setEnabled(true);
  EXPECT_TRUE(p.isEnabled());
  EXPECT_FALSE(p.holdsAssertion());
  EXPECT_EQ(defaults.optionalBoolean("KeepMacAwake"), true);
  EXPECT_TRUE(log.contains("Prevent sleep: assertion failed (-2)"));

  EXPECT_EQ(inhibitor->attempts, 1);

  // Cleared before the off and on, so the second attempt succeeds; a repeated on alone would not
  // count as a change.
  inhibitor->failWith = 0;
  p.setEnabled(false);
  p.setEnabled(true);
  EXPECT_TRUE(p.holdsAssertion());
  EXPECT_EQ(inhibitor->attempts, 2);
}

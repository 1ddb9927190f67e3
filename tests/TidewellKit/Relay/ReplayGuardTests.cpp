/*
 * Checks the guard that refuses a message id it has seen before. Each check takes an id, the time
 * to record for it and the present; a new id is stored and a repeated one throws. Old entries are
 * pruned during a check, so the tests fill the guard with chosen ages and then make one more check
 * at the present.
 */
#include "TidewellKit/Relay/ReplayGuard.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/TidewellKit/Relay/RelayErrorOf.hpp"
#include "tests/TidewellKit/Relay/RelayTestTime.hpp"

using namespace tw;
using larktest::relayError;
using relaytest::now;
using namespace std::chrono_literals;

TEST(ReplayGuard, SecondSightingFailsAndKeepsTheNewTime) {
  ReplayGuard guard;
  auto id = Uuid::random();
  guard.check(id, now - 10s, now);
  // The repeat carries a different time and is still refused: the id alone decides.
  EXPECT_EQ(relayError([&] { guard.check(id, now - 5s, now); }), RelayCryptoError::replayedMessage());
  EXPECT_EQ(guard.size(), 1u);
  guard.check(Uuid::random(), now, now);
  EXPECT_EQ(guard.size(), 2u);
}

TEST(ReplayGuard, PrunesOnlyAboveThresholdAndOnlyEntriesAtLeast600SecondsOld) {
  struct Case {
    const char* name;
    int old;     // entries exactly 600 s old
    int young;   // entries 599 s old
    int future;  // entries from the future
    std::size_t expectedAfter;
  } cases[] = {
      {"501 young: nothing removed", 0, 501, 0, 502},
      {"100 of 501 exactly 600 s old", 100, 401, 0, 402},
      {"500 entries: no pruning yet", 100, 400, 0, 501},
      {"future entries are kept", 100, 301, 100, 402},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayGuard guard;
    // Each entry is added with its own time as the present, so it has no age yet and filling
    // prunes nothing.
    for (int i = 0; i < c.old; ++i) guard.check(Uuid::random(), now - 600s, now - 600s);
    for (int i = 0; i < c.young; ++i) guard.check(Uuid::random(), now - 599s, now - 599s);
    for (int i = 0; i < c.future; ++i) guard.check(Uuid::random(), now + 100s, now);
    // The count is tested before the new id is stored: with 501 entries, the 100 aged 600 s go and
    // 401 + 1 = 402 remain; with 500 nothing goes, leaving 501.
    guard.check(Uuid::random(), now, now);
    EXPECT_EQ(guard.size(), c.expectedAfter);
  }
}

TEST(ReplayGuard, ARecentIdIsNeverForgottenByPruning) {
  ReplayGuard guard;
  auto id = Uuid::random();
  guard.check(id, now - 299s, now - 299s);
  for (int i = 0; i < 600; ++i) guard.check(Uuid::random(), now - 900s, now - 900s);
  // The guard now holds 601 entries, enough to prune. The fillers are 900 s old but this id only
  // 299 s, and SealedEnvelope still opens messages of that age, so forgetting it would let a
  // repeat through.
  EXPECT_THROW(guard.check(id, now, now), RelayCryptoError);
}

/*
 * Counts an observer's calls to show that set compares before it announces, while modify and
 * assign announce even an unchanged value, until the token is reset.
 */
#include "TidewellKit/Support/Observable.hpp"

#include <gtest/gtest.h>

#include <vector>

TEST(Observable, WholeAssignmentNotifiesOnlyOnChangeInPlaceAlways) {
  tw::Observable<std::vector<int>> value;
  int notified = 0;
  auto token = value.observe([&](const std::vector<int>&) { ++notified; });
  value.set({});
  EXPECT_EQ(notified, 0);
  value.set({1});
  EXPECT_EQ(notified, 1);
  value.set({1});
  EXPECT_EQ(notified, 1);
  value.modify([](auto& v) { v.push_back(2); });
  value.modify([](auto&) {});
  EXPECT_EQ(notified, 3);
  // The value is already {1, 2}, so this fourth call comes without a change.
  value.assign({1, 2});
  EXPECT_EQ(notified, 4);
  token.reset();
  value.set({9});
  EXPECT_EQ(notified, 4);
}

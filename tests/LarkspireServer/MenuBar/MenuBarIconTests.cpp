/*
 * Checks which tray image a set of builds leads to, and the resource name of each image. The cases
 * are plain inputs measured against the fixed present from the shared job helpers, so the age of a
 * failure is exact. A running build comes first, then a failure less than 300 s old at the front
 * of the history; everything else gives the idle image.
 */
#include "LarkspireServer/MenuBar/Model/MenuBarIcon.hpp"

#include <gtest/gtest.h>

#include "tests/LarkspireServer/MenuBar/MenuBarJobs.hpp"

namespace lark {
namespace {

using namespace std::chrono_literals;
using menubartest::finished;
using menubartest::job;
using menubartest::now;
using tw::BuildPhase;

TEST(MenuBarIconTest, ChoosesTheImageForTheBuildState) {
  struct Case {
    const char* name;
    BuildsInput builds;
    MenuBarIcon expected;
  };
  // Its status says failed but it has no result and so no finishing time, which leaves no age to
  // measure; it must not show the error image.
  JobInput failedNoResult = job(BuildPhase::failed);
  std::vector<Case> cases{
      {"nothing at all", {}, MenuBarIcon::idle},
      {"running, even right after a failure",
       {.current = job(BuildPhase::building), .history = {finished(BuildPhase::failed, 1s)}},
       MenuBarIcon::building},
      {"failed a moment ago", {.history = {finished(BuildPhase::failed, 10s)}}, MenuBarIcon::error},
      {"failed 299 s ago", {.history = {finished(BuildPhase::failed, 299s)}}, MenuBarIcon::error},
      {"failed exactly 300 s ago", {.history = {finished(BuildPhase::failed, 300s)}}, MenuBarIcon::idle},
      {"failed long ago", {.history = {finished(BuildPhase::failed, 3600s)}}, MenuBarIcon::idle},
      {"a newer success hides an older failure",
       {.history = {finished(BuildPhase::succeeded, 5s), finished(BuildPhase::failed, 10s)}},
       MenuBarIcon::idle},
      {"cancelled", {.history = {finished(BuildPhase::cancelled, 5s)}}, MenuBarIcon::idle},
      {"expired", {.history = {finished(BuildPhase::expired, 5s)}}, MenuBarIcon::idle},
      {"failed status without a result", {.history = {failedNoResult}}, MenuBarIcon::idle},
      {"only queued work", {.queue = {job(BuildPhase::queued)}}, MenuBarIcon::idle},
  };
  // The history is newest first: a success 5 s ago ahead of a failure 10 s ago gives idle, though
  // that failure alone would give error.
  for (const auto& c : cases) EXPECT_EQ(iconImage(c.builds, now), c.expected) << c.name;
  EXPECT_EQ(imageName(MenuBarIcon::idle), "MenuBarIcon");
  EXPECT_EQ(imageName(MenuBarIcon::building), "MenuBarIconBuilding");
  EXPECT_EQ(imageName(MenuBarIcon::error), "MenuBarIconError");
}

}  // namespace
}  // namespace lark

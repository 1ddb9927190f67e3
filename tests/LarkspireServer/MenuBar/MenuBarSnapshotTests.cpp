/*
 * Fills a MenuBarInputs by hand, passes it to makeSnapshot and checks the rows, the icon and the
 * flags that come out. Each test then changes the same inputs and calls makeSnapshot again, so a
 * snapshot has to follow from the inputs given to that call. The wording rules of single rows have
 * tests of their own; here the point is how the parts are put together.
 */
#include "LarkspireServer/MenuBar/Model/MenuBarSnapshot.hpp"

#include <gtest/gtest.h>

#include "tests/LarkspireServer/MenuBar/MenuBarJobs.hpp"

namespace lark {
namespace {

using menubartest::job;
using menubartest::now;
using tw::BuildPhase;

TEST(MenuBarSnapshotTest, ProjectRowsFollowTheirJobs) {
  Project idle{.id = tw::Uuid::random(), .displayName = "Idle", .lastRefreshed = now};
  Project busy{.id = tw::Uuid::random(), .displayName = "Busy", .lastRefreshed = now};
  Project broken{.id = tw::Uuid::random(), .displayName = "Broken", .lastRefreshed = now, .lastError = "bad"};
  MenuBarInputs in;
  in.now = now;
  in.iconsFolder = "/icons";
  // The rows must keep this order, so index 0 is the busy project, 1 the broken one and 2 the idle
  // one.
  in.projects = {busy, broken, idle};
  in.builds.current = job(BuildPhase::building, busy.id);
  in.builds.current->status.progress = 0.4;
  in.builds.current->status.detail = "Compiling";
  MenuBarSnapshot s = makeSnapshot(in);
  ASSERT_EQ(s.projects.size(), 3u);
  EXPECT_EQ(s.projects[0].job->summary, "App · Debug");
  EXPECT_DOUBLE_EQ(s.projects[0].job->progress, 0.4);
  EXPECT_EQ(s.projects[0].job->statusLine, "Compiling");
  EXPECT_EQ(s.projects[0].subtitle, std::nullopt);
  EXPECT_EQ(s.projects[0].iconFile, std::filesystem::path("/icons") / busy.iconFileName());
  EXPECT_EQ(s.projects[1].subtitle, "bad");
  EXPECT_TRUE(s.projects[1].subtitleIsError);
  EXPECT_EQ(s.projects[1].tooltip, "bad");
  EXPECT_FALSE(s.projects[2].job);
  EXPECT_EQ(s.icon, MenuBarIcon::building);
  EXPECT_TRUE(s.buildsActive);

  in.builds.current->status.progress.reset();
  EXPECT_DOUBLE_EQ(makeSnapshot(in).projects[0].job->progress, 0) << "no progress: an empty bar";
}

TEST(MenuBarSnapshotTest, ProblemRowsInOrder) {
  MenuBarInputs in;
  // Two problems go in, but the snapshot shows the first in a field of its own, apart from the
  // problem rows.
  in.toolchainProblems = std::vector<std::string>{"No Xcode", "Licence"};
  in.relay = {.kind = RelayStateKind::failed, .failureText = "timed out"};
  in.cloud = {CloudStateKind::failed, "Signed out"};
  MenuBarSnapshot s = makeSnapshot(in);
  EXPECT_EQ(s.toolchainProblem, "No Xcode");
  ASSERT_EQ(s.problems.size(), 2u);
  EXPECT_EQ(s.problems[0], (ProblemRow{"Remote access", "The relay server cannot be reached: timed out"}));
  EXPECT_EQ(s.problems[1], (ProblemRow{"iCloud", "Signed out"}));

  // The toolchain problems are still set here, so this also shows that they add no row to the
  // list.
  in.relay = {.kind = RelayStateKind::connected};
  in.cloud = {CloudStateKind::running, ""};
  EXPECT_TRUE(makeSnapshot(in).problems.empty());
}

}  // namespace
}  // namespace lark

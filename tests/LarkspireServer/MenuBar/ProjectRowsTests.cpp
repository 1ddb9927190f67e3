/*
 * Checks how a project row gets its content: which job it shows, its subtitle and tooltip, the
 * summary of the request and the status line. The functions work on plain input structs, so the
 * tests build these directly and need no running service. Table cases and changed copies of one
 * input show which field takes precedence.
 */
#include "LarkspireServer/MenuBar/Model/ProjectRows.hpp"

#include <gtest/gtest.h>

#include "tests/LarkspireServer/MenuBar/MenuBarJobs.hpp"

namespace lark {
namespace {

using namespace std::chrono_literals;
using menubartest::finished;
using menubartest::job;
using menubartest::now;
using tw::BuildPhase;

TEST(ProjectRowsTest, ActiveJobTakesTheRunningJobThenTheQueueNeverTheHistory) {
  tw::Uuid p = tw::Uuid::random(), other = tw::Uuid::random();
  // The queue starts with a job of another project, so taking simply the first entry would give
  // the wrong job for p.
  BuildsInput builds{.current = job(BuildPhase::building, p),
                     .queue = {job(BuildPhase::queued, other), job(BuildPhase::queued, p)},
                     .history = {finished(BuildPhase::failed, 1s)}};
  // The finished job is moved to project p. Without this the last check would pass just because
  // the history holds no job of that project.
  builds.history[0].request.projectID = p;
  // The result points into the given BuildsInput, so it must not be used after the job it points
  // to has been removed.
  EXPECT_EQ(activeJob(builds, p), &*builds.current);

  builds.current.reset();
  EXPECT_EQ(activeJob(builds, p), &builds.queue[1]) << "first queued job of the project";
  EXPECT_EQ(activeJob(builds, other), &builds.queue[0]);

  builds.queue.clear();
  EXPECT_EQ(activeJob(builds, p), nullptr) << "a finished job is never shown";
}

TEST(ProjectRowsTest, Subtitle) {
  Project never{.path = "/p/A.xcodeproj"};
  Project inspected{.lastRefreshed = now};
  Project failing{.lastRefreshed = now, .lastError = "xcodebuild failed"};
  // An error comes before the "Reading schemes…" text, even if the project has not been refreshed
  // yet.
  Project failingFirst{.lastError = "cannot read"};
  EXPECT_EQ(projectSubtitle(never), "Reading schemes…");
  EXPECT_EQ(projectSubtitle(inspected), std::nullopt);
  EXPECT_EQ(projectSubtitle(failing), "xcodebuild failed");
  EXPECT_EQ(projectSubtitle(failingFirst), "cannot read");
  EXPECT_EQ(projectTooltip(never), "/p/A.xcodeproj");
  EXPECT_EQ(projectTooltip(failing), "xcodebuild failed");
}

TEST(ProjectRowsTest, RequestSummary) {
  RequestInput mac{.scheme = "App", .configuration = "Release"};
  RequestInput named = mac;
  named.deviceName = "Ada's iPhone";
  RequestInput fromDevice = mac;
  fromDevice.originDeviceName = "Ada's iPad";
  // With both names set, the target device is shown and the origin device is left out.
  RequestInput both = fromDevice;
  both.deviceName = "Vision Pro";
  EXPECT_EQ(requestSummary(mac), "App · Release");
  EXPECT_EQ(requestSummary(named), "App · Release · Ada's iPhone");
  EXPECT_EQ(requestSummary(fromDevice), "App · Release · Ada's iPad");
  EXPECT_EQ(requestSummary(both), "App · Release · Vision Pro");
}

TEST(ProjectRowsTest, StatusLine) {
  struct Case {
    BuildPhase phase;
    std::optional<std::int64_t> position;
    std::string detail;
    std::string expected;
  };
  // A position above zero gives the waiting text, with the singular for 1. Zero, a missing
  // position and a negative one all give "Queued", and a queued job ignores its detail. In other
  // phases the detail is used, or the name of the phase if the detail is empty.
  std::vector<Case> cases{
      {BuildPhase::queued, 1, "ignored", "Waiting for 1 build ahead"},
      {BuildPhase::queued, 2, "", "Waiting for 2 builds ahead"},
      {BuildPhase::queued, 3, "", "Waiting for 3 builds ahead"},
      {BuildPhase::queued, 0, "Starting…", "Queued"},
      {BuildPhase::queued, std::nullopt, "", "Queued"},
      {BuildPhase::queued, -1, "", "Queued"},
      {BuildPhase::resolvingPackages, std::nullopt, "", "Resolving packages"},
      {BuildPhase::building, std::nullopt, "Compiling AppDelegate.swift", "Compiling AppDelegate.swift"},
  };
  for (const auto& c : cases) {
    tw::BuildStatus status{.phase = c.phase, .detail = c.detail, .queuePosition = c.position};
    EXPECT_EQ(statusLine(status), c.expected);
  }
}

}  // namespace
}  // namespace lark

#include "LarkspireServer/Builds/XcodebuildStep.hpp"

#include <gtest/gtest.h>

#include "tests/support/BuildReporterHarness.hpp"
#include "tests/support/TestSupport.hpp"

namespace {

using lark::XcodebuildStep;
using tw::BuildPhase;
using tw::DeployMode;

TEST(XcodebuildStepProgress, EstimateFromTaskCounts) {
  struct Case {
    BuildPhase parserPhase;
    std::int64_t tasks;
    std::optional<std::int64_t> expected;
    std::optional<DeployMode> mode;
    std::optional<double> progress;
  };
  const Case cases[] = {
      {BuildPhase::building, 50, 100, DeployMode::local, 0.43},
      {BuildPhase::building, 50, 100, DeployMode::remote, 0.37},  // not 0.38: the remote share is just below 0.65
      {BuildPhase::building, 50, 100, std::nullopt, 0.43},
      {BuildPhase::building, 100, 100, DeployMode::local, 0.79},
      {BuildPhase::linking, 250, 100, DeployMode::local, 0.79},
      {BuildPhase::building, 100, 100, DeployMode::remote, 0.69},
      {BuildPhase::building, 0, 100, DeployMode::local, 0.05},
      {BuildPhase::building, 10, std::nullopt, DeployMode::local, std::nullopt},
      {BuildPhase::building, 10, 0, DeployMode::local, std::nullopt},
      {BuildPhase::resolvingPackages, 10, 100, DeployMode::local, 0.03},
      {BuildPhase::resolvingPackages, 0, std::nullopt, std::nullopt, 0.03},
  };
  for (const auto& c : cases)
    EXPECT_EQ(XcodebuildStep::progressEstimate(c.parserPhase, c.tasks, c.expected, c.mode), c.progress)
        << c.tasks << "/" << c.expected.value_or(-1);
}

// Lines fed straight to the step, without a subprocess.
TEST(XcodebuildStep, OutputLinesTrimRecentLinesAndDropProgressWithoutCount) {
  larktest::BuildReporterHarness h(std::chrono::hours(1));
  lark::BuildPlan plan;
  auto step = std::make_shared<XcodebuildStep>(plan, h.reporter, lark::ProcessRunner(h.runtime.background()),
                                               lark::ToolPaths{}, h.dir / "work");
  auto feed = [&](int from, int to) {
    auto body = [](std::shared_ptr<XcodebuildStep> step, int from, int to) -> tw::Task<std::size_t> {
      for (int i = from; i < to; ++i) {
        std::string line = "line " + std::to_string(i);
        co_await step->handleOutputLine(std::move(line));
      }
      co_return step->recentLines().size();
    };
    return h.awaitOnStrand(body(step, from, to));
  };
  EXPECT_EQ(feed(0, 1), 1u);
  EXPECT_EQ(h.onStrand([&] { return h.reporter->progress(); }), std::nullopt);  // no task count known: no estimate
  EXPECT_EQ(feed(1, 400), 400u);
  EXPECT_EQ(feed(400, 401), 301u);
  EXPECT_EQ(h.onStrand([&] { return step->recentLines().front(); }), "line 100");
}

}  // namespace

/*
 * Checks how a build step turns xcodebuild output into progress, a log, recent lines and status
 * updates. The first test calls the static progress estimate; the others put a step on a reporter
 * harness and feed it single lines, batches or the output of a real /bin/cat process. Coroutines
 * that drive the step go through awaitOnStrand and its state is read back through onStrand, so the
 * test thread does not touch the step while it works. The results are compared with the updates
 * the harness collected and the log on disk.
 */
#include "LarkspireServer/Builds/XcodebuildStep.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "TidewellKit/Support/LineDecoding.hpp"
#include "tests/support/BuildReporterHarness.hpp"
#include "tests/support/PipelineUpdatePrinting.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/XcodebuildOutputGenerator.hpp"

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
  // A missing mode counts as local: both give 0.43 at half of the tasks. More tasks than expected,
  // 250 of 100, give the same 0.79 as 100 of 100, so a low expectation cannot push the estimate
  // past this phase's share. An expected count of 0 is treated like an unknown one and gives no
  // estimate. Package resolution gives a fixed 0.03, with or without counts.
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
  // The doubles are compared exactly, so the estimate has to come out rounded to two decimals;
  // 0.425 would fail.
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
    // The step and the bounds are parameters because those are copied into the coroutine's frame.
    // Captures would stay in the lambda object, which may be gone when a suspended coroutine
    // resumes.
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
  // The 401st line goes past the limit of 400 and drops the oldest 100 at once: 401 - 100 = 301.
  // Another 99 lines then fit before the next trim.
  EXPECT_EQ(feed(400, 401), 301u);
  EXPECT_EQ(h.onStrand([&] { return step->recentLines().front(); }), "line 100");
}

// A batch of output is written to the log at once, but each update still carries exactly the lines
// up to the one that caused it: a phase change in the middle of a batch splits its lines.
TEST(XcodebuildStep, ABatchIsReportedLineByLine) {
  larktest::BuildReporterHarness h(std::chrono::hours(1));  // only phase changes flush
  lark::BuildPlan plan;
  auto step = std::make_shared<XcodebuildStep>(plan, h.reporter, lark::ProcessRunner(h.runtime.background()),
                                               lark::ToolPaths{}, h.dir / "work");
  const std::vector<std::string> lines{"SwiftCompile normal arm64 /src/A.swift (in target 'App' from project 'App')",
                                       "    cd /src", "Ld /build/App normal (in target 'App' from project 'App')",
                                       "    cd /build"};
  std::string batch;
  for (const auto& l : lines) batch += l + "\n";
  auto feed = [](std::shared_ptr<XcodebuildStep> step, std::string text) -> tw::Task<int> {
    co_await step->handleOutput(std::move(text));
    co_return 0;
  };
  h.awaitOnStrand(feed(step, batch));
  h.drain();
  // The first line starts building and the Ld line starts linking, which makes two updates. The
  // last cd line comes after the second change and nothing flushes after it, so it is in no
  // update, only in the recent lines and the log.
  ASSERT_EQ(h.updates.size(), 2u);
  EXPECT_EQ(h.updates[0].phase, BuildPhase::building);
  EXPECT_EQ(h.updates[0].newLogLines, (std::vector<std::string>{lines[0]}));
  EXPECT_EQ(h.updates[1].phase, BuildPhase::linking);
  EXPECT_EQ(h.updates[1].newLogLines, (std::vector<std::string>{lines[1], lines[2]}));
  EXPECT_EQ(h.onStrand([&] { return step->recentLines(); }), lines);
  EXPECT_EQ(larktest::readText(h.logFile()), "Larkspire log\n\n" + batch);
}

// The recent lines kept from batches trim as they do line by line.
TEST(XcodebuildStep, RecentLinesFromBatchesTrimAsLineByLine) {
  larktest::BuildReporterHarness h(std::chrono::hours(1));
  lark::BuildPlan plan;
  auto step = std::make_shared<XcodebuildStep>(plan, h.reporter, lark::ProcessRunner(h.runtime.background()),
                                               lark::ToolPaths{}, h.dir / "work");
  // Sizes after n lines: n up to 400, then 301 at the 401st, growing again to 400 at the 500th.
  struct Case {
    int lines;
    std::size_t size;
    const char* first;
  } cases[] = {{399, 399, "line 0"},   {400, 400, "line 0"},   {401, 301, "line 100"}, {450, 350, "line 100"},
               {500, 400, "line 100"}, {501, 301, "line 200"}, {1234, 334, "line 900"}};
  int fed = 0;
  for (const auto& c : cases) {
    auto feed = [](std::shared_ptr<XcodebuildStep> step, int from, int to) -> tw::Task<int> {
      for (int i = from; i < to;) {  // batches of 7 lines, the last one shorter
        std::string text;
        for (int n = 0; n < 7 && i < to; ++n, ++i) text += "line " + std::to_string(i) + "\n";
        co_await step->handleOutput(std::move(text));
      }
      co_return 0;
    };
    h.awaitOnStrand(feed(step, fed, c.lines));
    fed = c.lines;
    auto recent = h.onStrand([&] { return step->recentLines(); });
    ASSERT_EQ(recent.size(), c.size) << c.lines;
    EXPECT_EQ(recent.front(), c.first) << c.lines;
    EXPECT_EQ(recent.back(), "line " + std::to_string(c.lines - 1)) << c.lines;
  }
}

// The output of a real process, in the batches its reads give (each one's log write and updates
// still under way while the next is parsed), reports exactly what the same lines give one by
// one; and every update reaches the main loop only once the log holds its lines.
TEST(XcodebuildStepIntegration, OutputInBatchesReportsAsLineByLine) {
  std::vector<std::string> lines;
  larktest::XcodebuildOutputGenerator::Options o;
  // The seeds ask in turn for one, two and no compiler errors, and runs with errors also fail.
  // Their lines form one long stream, so a single step goes through many phase changes.
  for (o.seed = 1; o.seed <= 12; ++o.seed) {
    o.compilerErrors = static_cast<int>(o.seed % 3);
    o.fails = o.compilerErrors > 0;
    for (auto& l : larktest::XcodebuildOutputGenerator(o).run()) lines.push_back(std::move(l));
  }
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  const std::string header = "Larkspire log\n\n";

  auto run = [&](bool batched) {
    auto h = std::make_unique<larktest::BuildReporterHarness>(std::chrono::hours(1));  // phase changes flush
    larktest::writeText(h->dir / "output.txt", text);
    std::string delivered = header;
    // Rebuilds the log from the lines the updates carry and reads the real file at each update.
    // The file may be ahead of the update, so only its beginning is compared; a file that is
    // behind gives a shorter substring and fails.
    h->onUpdate = [&, log = h->logFile()](const lark::PipelineUpdate& update) {
      for (auto line : update.newLogLines) delivered.append(line).push_back('\n');
      const auto written = larktest::readText(log);
      EXPECT_EQ(written.substr(0, delivered.size()), delivered) << "an update came before its lines were written";
    };
    lark::BuildPlan plan;
    auto step = std::make_shared<XcodebuildStep>(plan, h->reporter, lark::ProcessRunner(h->runtime.background()),
                                                 lark::ToolPaths{}, h->dir / "work");
    step->setExpectedTaskCount(300);
    auto body = [](std::shared_ptr<XcodebuildStep> step, std::shared_ptr<lark::BuildReporter> reporter,
                   std::vector<std::string> lines, lark::Command command, bool batched) -> tw::Task<int> {
      // Stays 0 on the line-by-line path, which starts no process, so one check of the result
      // serves both runs.
      int status = 0;
      if (batched) {
        status = co_await step->stream(std::move(command));
      } else {
        for (auto& line : lines) co_await step->handleOutputLine(std::move(line));
      }
      // Sends the lines that came after the last phase change. With an hour between timed flushes
      // they would stay in the reporter and the delivered text would end early.
      co_await reporter->flush(true);
      co_return status;
    };
    EXPECT_EQ(h->awaitOnStrand(body(step, h->reporter, lines,
                                    lark::Command{"/bin/cat", {(h->dir / "output.txt").string()}}, batched)),
              0);
    EXPECT_EQ(larktest::readText(h->logFile()), header + text);
    EXPECT_EQ(delivered, header + text);
    return std::pair(std::move(h->updates), h->onStrand([&] { return step->recentLines(); }));
  };
  const auto [batched, batchedRecent] = run(true);
  const auto [oneByOne, oneByOneRecent] = run(false);
  EXPECT_GT(oneByOne.size(), 50u);
  EXPECT_EQ(batched, oneByOne);
  EXPECT_EQ(batchedRecent, oneByOneRecent);
}

// A line past the runner's limit (a script that prints a file without line feeds, say) reaches
// the log, the recent lines and the parser cut; every line after it is logged and parsed as
// without it.
TEST(XcodebuildStepIntegration, AnOverlongLineIsCutAndEveryLineAfterItIsLoggedAndParsed) {
  std::vector<std::string> lines;
  larktest::XcodebuildOutputGenerator::Options o;
  o.compilerErrors = 2;
  o.fails = true;
  for (auto& l : larktest::XcodebuildOutputGenerator(o).run()) lines.push_back(std::move(l));
  const std::string overlong = "error: " + std::string(3 * lark::ProcessRunner::lineLimit, 'x');
  ASSERT_GT(lines.size(), 40u);
  const auto at = lines.end() - 20;  // inside the recent lines at the end
  std::string printed, expected;
  for (auto it = lines.begin(); it != lines.end(); ++it) {
    if (it == at) {
      printed += overlong + "\n";
      // The cut line keeps its first lineLimit characters, 7 of them the "error: " prefix, and
      // then gets the mark. The rest up to the line feed is lost, and the next line starts anew.
      expected +=
          overlong.substr(0, lark::ProcessRunner::lineLimit) + std::string(lark::ProcessRunner::cutLineMark) + "\n";
    }
    printed += *it + "\n";
    expected += *it + "\n";
  }

  larktest::BuildReporterHarness h(std::chrono::milliseconds(250));
  larktest::writeText(h.dir / "output.txt", printed);
  lark::BuildPlan plan;
  auto step = std::make_shared<XcodebuildStep>(plan, h.reporter, lark::ProcessRunner(h.runtime.background()),
                                               lark::ToolPaths{}, h.dir / "work");
  auto body = [](std::shared_ptr<XcodebuildStep> step, std::shared_ptr<lark::BuildReporter> reporter,
                 lark::Command command) -> tw::Task<int> {
    const int status = co_await step->stream(std::move(command));
    co_await reporter->flush(true);
    co_return status;
  };
  EXPECT_EQ(h.awaitOnStrand(body(step, h.reporter, lark::Command{"/bin/cat", {(h.dir / "output.txt").string()}})), 0);
  EXPECT_EQ(larktest::readText(h.logFile()), "Larkspire log\n\n" + expected);

  // A separate parser fed the expected text line by line is the reference for what the step's
  // parser must hold after the stream.
  lark::XcodebuildOutputParser alone;
  tw::forEachLine(expected, [&](std::string_view line) { alone.consume(line); });
  const auto [parser, recent] = h.onStrand([&] { return std::pair(step->parser(), step->recentLines()); });
  EXPECT_EQ(parser.outcome(), alone.outcome());
  EXPECT_EQ(parser.outcome(), lark::XcodebuildOutputParser::Outcome::failed);
  EXPECT_EQ(parser.errors(), alone.errors());
  EXPECT_EQ(parser.genericErrors(), alone.genericErrors());
  EXPECT_EQ(parser.taskCount(), alone.taskCount());
  EXPECT_EQ(parser.phase(), alone.phase());
  std::vector<std::string> expectedLines;
  tw::forEachLine(expected, [&](std::string_view line) { expectedLines.emplace_back(line); });
  // Keeps the iterator arithmetic below inside expectedLines. The next check makes sure the cut
  // line is covered: 20 lines follow it, so it is among the recent lines only if there are more
  // than 20.
  ASSERT_LE(recent.size(), expectedLines.size());
  EXPECT_GT(recent.size(), 20u);
  EXPECT_TRUE(
      std::equal(recent.begin(), recent.end(), expectedLines.end() - static_cast<std::ptrdiff_t>(recent.size())));
}

}  // namespace

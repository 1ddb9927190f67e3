/*
 * Drives a build reporter through a harness that collects the updates it sends, and checks which
 * changes go out, which are held back and what reaches the log file. Changes are made on the
 * reporter's strand, and the harness is drained or the flush awaited before the collected updates
 * are read. A one-hour interval keeps timed flushes away, so an update seen in those tests was a
 * forced one.
 */
#include "LarkspireServer/Builds/BuildReporter.hpp"

#include <gtest/gtest.h>

#include "tests/support/BuildReporterHarness.hpp"
#include "tests/support/PipelineUpdatePrinting.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/TextLines.hpp"

namespace {

using lark::BuildReporter;
using lark::PipelineUpdate;
using tw::BuildPhase;

TEST(BuildReporterProgress, UploadFractions) {
  // The values fit 0.75 plus 0.23 times the fraction, rounded to two places: 0.1 gives 0.773, so
  // 0.77. Fractions outside 0 to 1 are clamped, so -1 counts as 0 and 3.0 as 1.
  const std::pair<double, double> cases[] = {{0, 0.75}, {-1, 0.75}, {0.1, 0.77}, {0.5, 0.87}, {1.0, 0.98}, {3.0, 0.98}};
  for (auto [fraction, progress] : cases) EXPECT_EQ(BuildReporter::uploadProgress(fraction), progress) << fraction;
}

TEST(BuildReporter, PhaseChangesForceOneFlush) {
  larktest::BuildReporterHarness h(std::chrono::hours(1));
  auto& r = *h.reporter;
  h.onStrand([&] {
    r.setPhase(BuildPhase::preparing, "Checking device…", 0.01);
    // A new detail within the same phase forces no flush, so no update has gone out after the
    // drain.
    r.setPhase(BuildPhase::preparing, "Still checking…", 0.01);
    return 0;
  });
  h.drain();
  EXPECT_TRUE(h.updates.empty());
  h.onStrand([&] {
    r.appendLog({"one"});
    r.setPhase(BuildPhase::building, "Starting xcodebuild…", 0.02);
    r.appendLog({"two"});
    return 0;
  });
  h.drain();
  ASSERT_EQ(h.updates.size(), 1u);
  // The forced flush runs at the next suspension, so it carries what the step did meanwhile.
  EXPECT_EQ(h.updates[0],
            (PipelineUpdate{BuildPhase::building, 0.02, "Starting xcodebuild…", std::nullopt, {"one", "two"}}));
  EXPECT_EQ(r.phaseBeforeTerminal(), BuildPhase::building);
}

TEST(BuildReporter, FlushThrottle) {
  larktest::BuildReporterHarness h(std::chrono::hours(1));
  auto& r = *h.reporter;
  auto flush = [&](bool force) { h.awaitOnStrand(r.flush(force)); };
  flush(false);  // within the interval of the creation
  EXPECT_TRUE(h.updates.empty());
  flush(true);  // a new reporter is dirty: its first state goes out
  ASSERT_EQ(h.updates.size(), 1u);
  EXPECT_EQ(h.updates[0], (PipelineUpdate{BuildPhase::preparing, 0.0, "Preparing…", std::nullopt, {}}));
  flush(true);  // nothing dirty, no lines: nothing even when forced
  EXPECT_EQ(h.updates.size(), 1u);
  h.onStrand([&] {
    r.appendLog({"line"});
    return 0;
  });
  flush(false);
  EXPECT_EQ(h.updates.size(), 1u);
  flush(true);
  ASSERT_EQ(h.updates.size(), 2u);
  EXPECT_EQ(h.updates[1].newLogLines, std::vector<std::string>{"line"});
  EXPECT_EQ(larktest::splitLines(larktest::readText(h.logFile())),
            (std::vector<std::string>{"Larkspire log", "", "line"}));
}

TEST(BuildReporter, UploadProgressOnlyWhileUploading) {
  larktest::BuildReporterHarness h(std::chrono::milliseconds(10));
  auto& r = *h.reporter;
  auto progress = h.onStrand([&] {
    r.setPhase(BuildPhase::packaging, "Creating App.ipa…", 0.72);
    // Has no effect while packaging: the progress stays at 0.72 instead of jumping to 0.87.
    r.setUploadProgress(0.5);
    auto packaging = r.progress();
    r.setPhase(BuildPhase::uploading, "Uploading…", 0.75);
    r.setUploadProgress(0.5);
    return std::make_pair(packaging, r.progress());
  });
  EXPECT_EQ(progress.first, 0.72);
  EXPECT_EQ(progress.second, 0.87);
}

}  // namespace

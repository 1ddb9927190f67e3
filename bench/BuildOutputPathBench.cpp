// The output path of a build beside its floor, in one run: a large realistic xcodebuild log read
// from a real child process (cat of the file) through the process runner, the build step's line
// handling (log, recent lines, parser, progress, throttled updates) and the log writer into a real
// file, against the parser alone over the same lines in memory. Each iteration times both, one
// after the other, so the machine's noise touches both alike; the counters give the MB/s of each
// and their ratio (path time / parser time), medians over the repetitions.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "LarkspireServer/Builds/BuildLogWriter.hpp"
#include "LarkspireServer/Builds/BuildPlan.hpp"
#include "LarkspireServer/Builds/BuildReporter.hpp"
#include "LarkspireServer/Builds/XcodebuildOutputParser.hpp"
#include "LarkspireServer/Builds/XcodebuildStep.hpp"
#include "LarkspireServer/Host/ProcessRunner.hpp"
#include "tests/support/XcodebuildOutputGenerator.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLogBytes = 48u << 20;  // about 48 MB of output

struct Corpus {
  fs::path dir;
  fs::path file;
  std::string text;                     // the file's bytes
  std::vector<std::string_view> lines;  // into text, without their line feeds
};

// Two logs of about the same size. `large`: a few builds of a large app (60 targets of 150 source
// files, 8 packages), as a build server's busy day prints them. `small`: many builds of a small
// app (3 targets), one after another, where the phase changes (each one an update that the build
// waits for) are about five times as dense.
enum CorpusKind : int { large = 0, small = 1 };

Corpus makeCorpus(CorpusKind kind) {
  Corpus c;
  char pattern[] = "/tmp/larkspire-bench-XXXXXX";
  c.dir = ::mkdtemp(pattern);
  c.file = c.dir / "xcodebuild.log";
  larktest::XcodebuildOutputGenerator::Options o;
  if (kind == large) {
    o.targets = 60;
    o.filesPerTarget = 150;
    o.packages = 8;
  }
  for (o.seed = 1; c.text.size() < kLogBytes; ++o.seed) {
    o.compilerErrors = static_cast<int>(o.seed % 3);
    o.toolErrors = o.seed % 4 == 0;
    o.fails = o.compilerErrors > 0 || o.toolErrors;
    for (const auto& l : larktest::XcodebuildOutputGenerator(o).run()) c.text.append(l).append("\n");
  }
  std::ofstream(c.file, std::ios::binary).write(c.text.data(), static_cast<std::streamsize>(c.text.size()));
  std::size_t at = 0;
  while (at < c.text.size()) {
    auto lf = c.text.find('\n', at);
    c.lines.emplace_back(c.text.data() + at, lf - at);
    at = lf + 1;
  }
  return c;
}

const Corpus& corpus(CorpusKind kind) {
  static const Corpus corpora[] = {makeCorpus(large), makeCorpus(small)};
  return corpora[kind];
}

struct CleanUpAtExit {
  ~CleanUpAtExit() {
    std::error_code ec;
    for (auto kind : {large, small}) fs::remove_all(corpus(kind).dir, ec);
  }
};

// One build's output path, as the pipeline sets it up: the step on the build's strand, its
// reporter reporting to the main loop (this thread), the runner on the background pool.
struct PathRun {
  std::int64_t taskCount = -1;
  std::int32_t status = -1;
  std::uintmax_t logSize = 0;
  std::size_t updates = 0;
};

PathRun runPath(const Corpus& corpus, const fs::path& logFile) {
  const std::vector<std::string> header{"Larkspire log", ""};
  std::size_t headerBytes = 0;
  for (const auto& h : header) headerBytes += h.size() + 1;

  PathRun run;
  tw::Runtime runtime(4);
  auto log = std::make_shared<lark::BuildLogWriter>(logFile, header);
  auto report = [&run](const lark::PipelineUpdate&) { ++run.updates; };
  auto reporter = std::make_shared<lark::BuildReporter>(runtime.main(), runtime.makeStrand(), log, report,
                                                        lark::BuildReporter::defaultFlushInterval);
  lark::BuildPlan plan;
  auto step = std::make_shared<lark::XcodebuildStep>(plan, reporter, lark::ProcessRunner(runtime.background()),
                                                     lark::ToolPaths{}, logFile.parent_path());
  step->setExpectedTaskCount(10'000);
  auto body = [](std::shared_ptr<lark::XcodebuildStep> step, std::shared_ptr<lark::BuildReporter> reporter,
                 fs::path file) -> tw::Task<std::int32_t> {
    reporter->startTicker();
    lark::Command command{"/bin/cat", {file.string()}};
    auto status = co_await step->stream(std::move(command));
    co_await reporter->flush(true);
    reporter->stopTicker();
    co_return status;
  };
  // The main loop runs as the application runs it: blocked until there is work.
  auto& io = runtime.mainLoop();
  auto keepRunning = boost::asio::make_work_guard(io);
  auto work = body(step, reporter, corpus.file);
  boost::asio::co_spawn(reporter->strand(), std::move(work), [&](std::exception_ptr, std::int32_t status) {
    run.status = status;
    io.stop();
  });
  io.run();
  log->close();
  run.taskCount = step->parser().taskCount();
  run.logSize = fs::file_size(logFile) - headerBytes;
  return run;
}

void BM_BuildOutputPathBesideParser(benchmark::State& state) {
  const auto& c = corpus(static_cast<CorpusKind>(state.range(0)));
  static CleanUpAtExit cleanUp;  // made after the corpora, so it runs before they go
  const auto logFile = c.dir / "build.log";
  double pathSeconds = 0, parserSeconds = 0;
  std::size_t updates = 0;
  for (auto _ : state) {
    // Every build writes a log of its own: the last run's goes first, outside the timing, as
    // truncating a large file that is still being written back costs more than writing it.
    std::error_code ec;
    fs::remove(logFile, ec);
    const auto t0 = Clock::now();
    const auto run = runPath(c, logFile);
    const auto t1 = Clock::now();
    lark::XcodebuildOutputParser parser;
    std::int64_t changes = 0;
    for (auto line : c.lines) changes += parser.consume(line);
    benchmark::DoNotOptimize(changes);
    const auto t2 = Clock::now();

    if (run.status != 0 || run.logSize != c.text.size() || run.taskCount != parser.taskCount()) {
      state.SkipWithError("the path lost or changed output");
      break;
    }
    const double path = std::chrono::duration<double>(t1 - t0).count();
    pathSeconds += path;
    updates += run.updates;
    parserSeconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(path);
  }
  const double mb = static_cast<double>(c.text.size()) / 1e6 * static_cast<double>(state.iterations());
  state.counters["path MB/s"] = mb / pathSeconds;
  state.counters["parser MB/s"] = mb / parserSeconds;
  state.counters["ratio"] = pathSeconds / parserSeconds;
  state.counters["lines"] = static_cast<double>(c.lines.size());
  state.counters["updates"] = static_cast<double>(updates) / static_cast<double>(state.iterations());
  state.counters["log MB"] = static_cast<double>(c.text.size()) / 1e6;
}
BENCHMARK(BM_BuildOutputPathBesideParser)
    ->ArgName("smallBuilds")
    ->Arg(large)
    ->Arg(small)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

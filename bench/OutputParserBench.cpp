// Throughput of the xcodebuild output parser: 200,000 generated lines of realistic build output
// through consume, on one core. Reported as lines per second and bytes per second (MB/s).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "LarkspireServer/Builds/XcodebuildOutputParser.hpp"
#include "tests/support/XcodebuildOutputGenerator.hpp"

namespace {

constexpr std::size_t kLines = 200'000;

const std::vector<std::string>& corpus() {
  static const auto lines = larktest::XcodebuildOutputGenerator::lines(kLines);
  return lines;
}

std::int64_t corpusBytes() {
  static const std::int64_t bytes = [] {
    std::int64_t n = 0;
    for (const auto& l : corpus()) n += static_cast<std::int64_t>(l.size()) + 1;  // with its line feed
    return n;
  }();
  return bytes;
}

void BM_ConsumeGeneratedOutput(benchmark::State& state) {
  const auto& lines = corpus();
  std::int64_t changes = 0;
  for (auto _ : state) {
    lark::XcodebuildOutputParser parser;
    for (const auto& l : lines) changes += parser.consume(l);
    benchmark::DoNotOptimize(changes);
    benchmark::DoNotOptimize(parser.taskCount());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
  state.SetBytesProcessed(state.iterations() * corpusBytes());
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * lines.size()), benchmark::Counter::kIsRate);
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * corpusBytes()) / 1e6, benchmark::Counter::kIsRate);
  state.counters["avg line bytes"] = static_cast<double>(corpusBytes()) / static_cast<double>(lines.size());
}
BENCHMARK(BM_ConsumeGeneratedOutput)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The same without the indented command lines, which the parser dismisses after one byte:
// only lines that reach the rules.
void BM_ConsumeUnindentedLines(benchmark::State& state) {
  static const auto lines = [] {
    std::vector<std::string> out;
    for (const auto& l : corpus())
      if (!l.empty() && l[0] != ' ' && l[0] != '\t') out.push_back(l);
    return out;
  }();
  std::int64_t bytes = 0;
  for (const auto& l : lines) bytes += static_cast<std::int64_t>(l.size()) + 1;
  for (auto _ : state) {
    lark::XcodebuildOutputParser parser;
    for (const auto& l : lines) benchmark::DoNotOptimize(parser.consume(l));
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * lines.size()), benchmark::Counter::kIsRate);
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * bytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConsumeUnindentedLines)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

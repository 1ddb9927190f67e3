// What the log store costs per build (the new log with its header, pruning to 20, the list updated
// when it opens and again when the build ends), with no other logs and with 10,000 logs of 500
// other projects on disk. Both sizes run in one run; the cost should not depend on the other logs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "LarkspireServer/Builds/BuildLogStore.hpp"

namespace {

namespace fs = std::filesystem;

void BM_LogStorePerBuild(benchmark::State& state) {
  const auto otherProjects = static_cast<int>(state.range(0));
  char pattern[] = "/tmp/larkspire-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  for (int p = 0; p < otherProjects; ++p) {
    const auto folder = dir / tw::Uuid::random().string();
    fs::create_directories(folder);
    for (int i = 0; i < 20; ++i)
      std::ofstream(folder / ("2025-01-01T00-00-00_App_" + std::to_string(i) + ".log")) << "x\n";
  }
  lark::BuildLogStore store(dir);
  store.reload();
  const auto project = tw::Uuid::random();
  const std::vector<std::string> header{"Build: App", "Scheme: App"};
  for (auto _ : state) {
    auto writer = store.makeWriter(tw::Uuid::random(), project, "App", "App", header);
    writer->append({"line"});
    writer->close();
    store.reloadProject(project);
    benchmark::DoNotOptimize(store.files->size());
  }
  state.counters["logs"] = double(store.files->size());
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_LogStorePerBuild)->Arg(0)->Arg(500)->Unit(benchmark::kMicrosecond);

// The first refresh of every project (refreshAll on a catalog never refreshed), with an inspection
// that answers at once, at two catalog sizes: the store's own cost per batch, mostly the writes of
// projects.json. Run both sizes in one run and compare: the cost should grow linearly.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <filesystem>

#include "bench/BenchStores.hpp"

#include "LarkspireServer/Catalog/ProjectStore.hpp"
#include "LarkspireServer/Host/JSONFile.hpp"
#include "LarkspireServer/Host/Logger.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

void BM_FirstRefreshOfAllProjects(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  char pattern[] = "/tmp/larkspire-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  lark::Logger::app().set_level(spdlog::level::warn);
  std::vector<lark::Project> seed;
  for (int i = 0; i < count; ++i) {
    const auto path = dir / "code" / ("App" + std::to_string(i) + ".xcodeproj");
    seed.push_back(lark::Project{.id = tw::Uuid::random(),
                                 .path = path.string(),
                                 .displayName = "App " + std::to_string(i),
                                 .iconHash = std::string(64, '0')});  // no icon search
  }
  for (auto _ : state) {
    lark::JSONFile<std::vector<lark::Project>>{dir / "projects.json"}.save(seed);
    tw::Runtime runtime(2);
    auto& io = runtime.mainLoop();
    lark::ProjectStore store(runtime.main(), runtime.background(), bench::immediateProjectStore(dir));
    bool done = false;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(io, store.refreshAll(), [&](std::exception_ptr) { done = true; });
    while (!done) io.run_one();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  state.SetItemsProcessed(state.iterations() * count);
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_FirstRefreshOfAllProjects)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

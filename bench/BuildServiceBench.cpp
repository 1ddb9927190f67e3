// The build service's own overhead per build: a pipeline that returns at once, timed from submit
// to the finished event a subscriber receives. Each iteration is one build; 200 per run. The cost
// includes the log file the service opens for each build and the log folder's pruning and rescan.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>

#include "bench/BenchStores.hpp"

#include "LarkspireServer/Builds/BuildService.hpp"
#include "LarkspireServer/Host/Logger.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Does no work of its own, so that a build's time is the service's. run() never suspends; it hands
// back a success that carries the id the service planned for the build.
class ImmediatePipeline : public lark::BuildService::Pipeline {
 public:
  ImmediatePipeline(tw::Strand strand, tw::Uuid id) : strand_(std::move(strand)), id_(id) {}
  tw::Executor executor() const override { return strand_; }
  tw::Task<tw::BuildResult> run() override {
    tw::BuildResult r;
    r.buildID = id_;
    r.success = true;
    r.phase = tw::BuildPhase::succeeded;
    r.deployMode = tw::DeployMode::local;
    r.finishedAt = std::chrono::system_clock::now();
    co_return r;
  }

 private:
  tw::Strand strand_;
  tw::Uuid id_;
};

// Runs on the main loop, on the same thread that polls the flag, so a plain bool is enough. The
// coroutine ends when the stream does.
tw::Task<void> awaitFinished(tw::AsyncStream<lark::BuildEvent> stream, bool* finished) {
  while (auto e = co_await stream.next())
    if (e->finishedValue()) *finished = true;
}

void BM_BuildServiceSubmitToFinished(benchmark::State& state) {
  char pattern[] = "/tmp/larkspire-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  fs::create_directories(dir / "code/App.xcodeproj");
  lark::Logger::build().set_level(spdlog::level::warn);
  lark::Logger::app().set_level(spdlog::level::warn);
  {
    // The inner scope destroys the service, the stores and the runtime before their folder is
    // removed.
    tw::Runtime runtime(2);
    auto& io = runtime.mainLoop();
    lark::ProjectStore store(runtime.main(), runtime.background(), bench::immediateProjectStore(dir));
    // The project's schemes come from the inspection, so the loop is stepped until they have
    // arrived before a build is submitted.
    store.add({dir / "code/App.xcodeproj"});
    while (store.projects->empty() || store.projects->front().schemes.empty()) io.run_one();
    const auto projectID = store.projects->front().id;

    lark::BuildLogStore logs(dir / "Logs");
    lark::BuildService service(runtime.main(), runtime.background(), store, logs,
                               lark::BuildService::Options{.makePipeline =
                                                               [&](lark::BuildService::PipelineInputs in) {
                                                                 return std::make_shared<ImmediatePipeline>(
                                                                     runtime.makeStrand(), in.plan.buildID);
                                                               },
                                                           .statsFile = dir / "build-stats.json",
                                                           .workFolder = dir / "work"});
    bool finished = false;
    // Subscribed before the first submit, so that the first build's events find a subscriber.
    auto stream = service.subscribe();
    asio::co_spawn(io, awaitFinished(stream, &finished), asio::detached);

    for (auto _ : state) {
      lark::BuildRequest r;
      r.id = tw::Uuid::random();
      r.projectID = projectID;
      r.scheme = "App";
      r.configuration = "Debug";
      // Cleared before the submit: awaitFinished sets it when this build's event arrives, and a
      // leftover true would end the wait at once.
      finished = false;
      asio::co_spawn(io, service.submit(r), asio::detached);
      // An io_context that has stopped runs nothing until restart(), and the wait below would
      // spin.
      io.restart();
      while (!finished) io.run_one();
    }
    state.SetItemsProcessed(state.iterations());
    // The cancel and the poll give the subscriber coroutine a chance to end while the flag and the
    // service still exist.
    stream.cancel();
    io.restart();
    io.poll();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Each repetition calls the function anew, with its own folder, runtime and service.
BENCHMARK(BM_BuildServiceSubmitToFinished)->Iterations(200)->Repetitions(5)->Unit(benchmark::kMicrosecond);

}  // namespace

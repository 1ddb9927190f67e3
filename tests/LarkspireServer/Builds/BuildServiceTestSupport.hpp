/*
 * Lets tests run the build service with pipelines that they script step by step, without a
 * toolchain. The service asks the factory for a pipeline, which then takes its steps from a stream
 * fed by the test: updates go on to the service's report function, and a result ends the build.
 * The test finds each pipeline's stream and inputs by build ID. ScriptedBuildWorld wires the
 * service to its projects, logs and scripts, and EventLog gathers what a subscriber sees.
 */
#pragma once
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <memory>
#include <variant>

#include "LarkspireServer/Builds/BuildService.hpp"
#include "TidewellKit/Support/AsyncStream.hpp"
#include "tests/LarkspireServer/Catalog/FakeInspector.hpp"
#include "tests/support/TestSupport.hpp"

namespace buildtest {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using lark::BuildEvent;
using lark::BuildService;
using lark::PipelineUpdate;
using lark::Project;
namespace ProjectInspector = lark::ProjectInspector;

using catalogtest::FakeInspector;

// Pipelines that do what the test tells them: each build waits for its steps (reports to send,
// then the result to return), or ends cancelled when its task is cancelled.
class ScriptedPipelines {
 public:
  using Step = std::variant<PipelineUpdate, tw::BuildResult>;

  // Shared by the builds map and the pipeline, so the test can still read it after the pipeline is
  // gone.
  struct Made {
    BuildService::PipelineInputs inputs;
    tw::AsyncStream<Step> steps;
    bool cancelled = false;  // set on the pipeline's strand, read after the build ended
  };

  explicit ScriptedPipelines(tw::Runtime& runtime) : ScriptedPipelines(runtime.main(), runtime.background()) {}
  // Reports go to `main`; each pipeline runs on a strand of `background`.
  ScriptedPipelines(tw::Executor main, tw::Executor background)
      : main_(std::move(main)), background_(std::move(background)) {}

  BuildService::MakePipeline factory() {
    // The function captures this object by pointer, so the object must stay in place for as long
    // as the service may make pipelines.
    return [this](BuildService::PipelineInputs inputs) -> std::shared_ptr<BuildService::Pipeline> {
      auto made = std::make_shared<Made>();
      made->inputs = std::move(inputs);
      order.push_back(made->inputs.plan.buildID);
      builds[made->inputs.plan.buildID] = made;
      // Read when the pipeline is made, so the flag affects only builds that start after it is
      // set. The result already waits in the stream when run() asks for its first step.
      if (immediate) made->steps.yield(succeeded(made->inputs.plan.buildID));
      return std::make_shared<Pipe>(asio::make_strand(background_), main_, made);
    };
  }

  // at() throws std::out_of_range for an ID whose pipeline has not been made, so a test must first
  // wait until the build has started.
  void report(const tw::Uuid& id, PipelineUpdate update) { builds.at(id)->steps.yield(std::move(update)); }
  // The pipeline returns at the first result, so steps sent after it are not read.
  void end(const tw::Uuid& id, tw::BuildResult result) { builds.at(id)->steps.yield(std::move(result)); }
  void succeed(const tw::Uuid& id) { end(id, succeeded(id)); }

  static tw::BuildResult succeeded(const tw::Uuid& id) {
    tw::BuildResult r;
    r.buildID = id;
    r.success = true;
    r.phase = tw::BuildPhase::succeeded;
    r.deployMode = tw::DeployMode::local;
    r.app = tw::BuiltAppInfo{"com.example.app", "1.0", "1", "App", std::nullopt};
    r.finishedAt = std::chrono::system_clock::now();
    return r;
  }

  bool immediate = false;  // every build succeeds at once
  std::map<tw::Uuid, std::shared_ptr<Made>> builds;
  std::vector<tw::Uuid> order;  // as the pipelines were made

 private:
  class Pipe : public BuildService::Pipeline {
   public:
    Pipe(tw::Strand strand, tw::Executor main, std::shared_ptr<Made> made)
        : strand_(std::move(strand)), main_(std::move(main)), made_(std::move(made)) {}
    tw::Executor executor() const override { return strand_; }
    tw::Task<tw::BuildResult> run() override {
      // By default a co_await throws once cancellation has been requested. Turning that off lets
      // run() notice the request itself and return a cancelled result instead of an exception.
      co_await asio::this_coro::throw_if_cancelled(false);
      for (;;) {
        std::optional<Step> step;
        auto state = co_await asio::this_coro::cancellation_state;
        // Looks before waiting, because a cancellation may have come in while a report was being
        // delivered. In that case no further step is taken, even if one is ready.
        if (state.cancelled() == asio::cancellation_type::none) {
          try {
            step = co_await made_->steps.next();
          } catch (const tw::Cancelled&) {
          }
        }
        // No step means that the task was cancelled before or during the wait, or that the stream
        // ended. All of these finish the build as cancelled.
        if (!step) {
          made_->cancelled = true;
          tw::BuildResult r;
          r.buildID = made_->inputs.plan.buildID;
          r.phase = tw::BuildPhase::cancelled;
          r.error = tw::BuildError(tw::BuildPhase::building, tw::BuildErrorCode::cancelled, "The build was cancelled.");
          r.finishedAt = std::chrono::system_clock::now();
          co_return r;
        }
        if (auto* update = std::get_if<PipelineUpdate>(&*step)) {
          // Named locals: see TidewellKit/Support/Async.hpp (g++ 12).
          auto deliver = [](std::function<void(const PipelineUpdate&)> report, PipelineUpdate u) -> tw::Task<void> {
            report(u);
            co_return;
          };
          auto task = deliver(made_->inputs.report, *update);
          // Runs the report on the main executor and waits for it to return. Reports thus arrive
          // in the order of the steps, and a result is returned only after the updates sent before
          // it.
          co_await asio::co_spawn(main_, std::move(task), asio::use_awaitable);
          continue;
        }
        // A step is either an update or a result, and updates were dealt with above.
        co_return std::get<tw::BuildResult>(*step);
      }
    }

   private:
    tw::Strand strand_;
    tw::Executor main_;
    std::shared_ptr<Made> made_;
  };

  tw::Executor main_;
  tw::Executor background_;
};

// A build service whose builds the test scripts, over projects that the fake inspector answers for;
// its files lie in `dir`.
struct ScriptedBuildWorld {
  ScriptedBuildWorld(tw::Runtime& runtime, const fs::path& dir)
      : inspector(runtime.mainLoop()),
        store(runtime.main(), runtime.background(),
              lark::ProjectStore::Options{.file = dir / "support/projects.json",
                                          .iconsFolder = dir / "support/Icons",
                                          .inspect = inspector.function()}),
        logs(dir / "Logs"),
        scripted(runtime),
        service(runtime.main(), runtime.background(), store, logs,
                BuildService::Options{.makePipeline = scripted.factory(),
                                      .statsFile = dir / "support/build-stats.json",
                                      .workFolder = dir / "work"}) {}

  // The service is declared last because it is built from the store, the logs and the scripted
  // factory. It is also destroyed first, while the object that the factory points to still exists.
  FakeInspector inspector;
  lark::ProjectStore store;
  lark::BuildLogStore logs;
  ScriptedPipelines scripted;
  BuildService service;
};

// Collects a subscription's events on the main loop.
struct EventLog {
  std::vector<BuildEvent> events;
  tw::AsyncStream<BuildEvent> stream;

  // Subscribes at once, so events sent before the collecting task first runs are not lost. The
  // task keeps a pointer to the list, so the log must not be moved or destroyed while the stream
  // is open.
  void start(BuildService& service, asio::io_context& io) {
    stream = service.subscribe();
    asio::co_spawn(io, collect(stream, &events), asio::detached);
  }
  static tw::Task<void> collect(tw::AsyncStream<BuildEvent> stream, std::vector<BuildEvent>* out) {
    while (auto e = co_await stream.next()) out->push_back(std::move(*e));
  }
  // Hands over the events gathered so far and leaves the list empty, so the next call returns only
  // newer ones.
  std::vector<BuildEvent> take() { return std::exchange(events, {}); }
};

}  // namespace buildtest

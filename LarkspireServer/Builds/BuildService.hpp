#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LarkspireServer/Builds/BuildEvent.hpp"
#include "LarkspireServer/Builds/BuildJob.hpp"
#include "LarkspireServer/Builds/BuildLogStore.hpp"
#include "LarkspireServer/Builds/BuildLogWriter.hpp"
#include "LarkspireServer/Builds/BuildReporter.hpp"
#include "LarkspireServer/Builds/BuildPlan.hpp"
#include "LarkspireServer/Builds/BuildRequest.hpp"
#include "LarkspireServer/Builds/BuildStatsStore.hpp"
#include "LarkspireServer/Builds/PipelineUpdate.hpp"
#include "LarkspireServer/Builds/RemoteDeploying.hpp"
#include "LarkspireServer/Catalog/ProjectStore.hpp"
#include "LarkspireServer/Host/ProcessRunner.hpp"
#include "LarkspireServer/Host/ToolPaths.hpp"
#include "TidewellKit/Support/Async.hpp"
#include "TidewellKit/Support/AsyncStream.hpp"
#include "TidewellKit/Support/Observable.hpp"
#include "TidewellKit/Support/Runtime.hpp"
#include "TidewellKit/Support/TaskGroup.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace lark {

// The Mac's one queue of builds: accepts requests, keeps them in arrival order, runs one at a time
// through a pipeline, keeps the 50 newest finished jobs and tells its subscribers about every
// change of a job's state. Lives on the main loop: every call is made there, and only submit
// suspends.
class BuildService {
 public:
  static constexpr std::size_t historyLimit = 50;

  // What a new pipeline is made from.
  struct PipelineInputs {
    BuildPlan plan;
    std::shared_ptr<BuildLogWriter> log;
    BuildStatsStore* stats = nullptr;  // the service's, shared by every build
    std::shared_ptr<RemoteDeploying> remote;
    std::string remoteUnavailableReason;
    // Called on the main loop; they hold the service and the job weakly.
    std::function<void(const PipelineUpdate&)> report;
    std::function<void(const tw::Bytes&)> onAppIcon;
    std::filesystem::path workDirectory;  // created before the pipeline is made
  };

  // One build as the service runs it: `run` is spawned on `executor()` and cancelled through a
  // cancellation slot whose signal is emitted there. It always returns a result, a cancelled one
  // of its own when cancelled.
  class Pipeline {
   public:
    virtual ~Pipeline() = default;
    virtual tw::Executor executor() const = 0;
    virtual tw::Task<tw::BuildResult> run() = 0;
  };
  using MakePipeline = std::function<std::shared_ptr<Pipeline>(PipelineInputs)>;

  // The over-the-air deployer and, when there is none, why.
  struct Remote {
    std::shared_ptr<RemoteDeploying> deployer;
    std::string unavailableReason;
  };
  using RemoteProvider = std::function<Remote()>;

  struct Options {
    // Empty: the build pipeline, on a strand of `background`, with the settings below.
    MakePipeline makePipeline;
    ToolPaths tools = ToolPaths::process();
    ProcessRunner::Timing runnerTiming{};
    std::chrono::nanoseconds flushInterval = BuildReporter::defaultFlushInterval;
    std::filesystem::path statsFile;   // empty: build-stats.json in Application Support
    std::filesystem::path workFolder;  // empty: the application's work folder
  };

  // `mainLoop` runs the service; `background` the pipelines' strands.
  BuildService(tw::Executor mainLoop, tw::Executor background, ProjectStore& projects, BuildLogStore& logs);
  BuildService(tw::Executor mainLoop, tw::Executor background, ProjectStore& projects, BuildLogStore& logs,
               Options options);
  ~BuildService();
  BuildService(const BuildService&) = delete;
  BuildService& operator=(const BuildService&) = delete;

  // Observed; every assignment or in-place change notifies.
  tw::Observable<std::shared_ptr<BuildJob>> current;
  tw::Observable<std::vector<std::shared_ptr<BuildJob>>> queue;    // oldest first
  tw::Observable<std::vector<std::shared_ptr<BuildJob>>> history;  // newest first, at most 50

  // Set once by iCloud delivery; the default has no deployer.
  RemoteProvider remote;

  // Checks the request against the catalog and queues it; the job is already current when the
  // service was idle. Fails with a BuildError (phase queued) and then changes nothing.
  tw::Task<std::shared_ptr<BuildJob>> submit(BuildRequest request);
  // current, then the queue front to back, then the history newest first.
  std::shared_ptr<BuildJob> job(const tw::Uuid& id) const;
  // Cancels the running build (it ends with its pipeline's result) or drops a queued job.
  void cancel(const tw::Uuid& id);

  // Every event published from now on. The subscription ends when the consumer cancels the stream.
  tw::AsyncStream<BuildEvent> subscribe();
  std::size_t subscriberCount() const { return subscribers_.size(); }

  BuildStatsStore& stats() { return stats_; }
  bool isRunning() const { return running_ != nullptr; }

  // "Starting…", "Waiting for 1 build ahead", "Waiting for N builds ahead".
  static std::string queueDetail(std::int64_t position);

 private:
  struct Running;

  void updateQueuePositions();
  void startNextIfIdle();
  void completed(const std::shared_ptr<BuildJob>& job, tw::BuildResult result);
  void finish(const std::shared_ptr<BuildJob>& job, tw::BuildResult result);
  void broadcast(const BuildEvent& event);
  void applyUpdate(const PipelineUpdate& update, BuildJob& job);
  std::shared_ptr<Pipeline> makeRealPipeline(PipelineInputs inputs);
  tw::Date now() const;

  tw::Executor main_;
  tw::Executor background_;
  ProjectStore& projects_;
  BuildLogStore& logs_;
  Options options_;
  BuildStatsStore stats_;
  std::shared_ptr<Running> running_;  // the running build's task; set exactly while current is
  tw::TaskGroup pipelineTasks_;       // the running build's, cancelled on its pipeline's strand
  std::map<tw::Uuid, tw::AsyncStream<BuildEvent>> subscribers_;
  // Tokens go to everything handed out, so late callbacks find the service gone. Last member.
  tw::Lifetime<BuildService> lifetime_;
};

}  // namespace lark

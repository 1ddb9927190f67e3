/*
 * Takes build requests, runs them one at a time in order of arrival and tells subscribers how they
 * go. A submission is checked against its project, queued, and started at once when nothing runs.
 * Starting turns the request into a plan and spawns a pipeline; its updates and its end come back
 * to the main loop, where the job's status changes and events are broadcast. Jobs move from queue
 * to current to history, and the end of one build starts the next. Callbacks hold a lifetime token
 * instead of the service, since they may outlive it.
 */
#include "LarkspireServer/Builds/BuildService.hpp"

#include <boost/asio/post.hpp>
#include <algorithm>

#include "LarkspireServer/Builds/BuildLogHeader.hpp"
#include "LarkspireServer/Builds/BuildPipeline.hpp"
#include "LarkspireServer/Host/Logger.hpp"
#include "LarkspireServer/Host/StoragePaths.hpp"
#include "TidewellKit/Models/BuildError.hpp"
#include "TidewellKit/Support/Iso8601.hpp"

namespace lark {

namespace asio = boost::asio;
using tw::BuildError;
using tw::BuildErrorCode;
using tw::BuildPhase;

// The running build: its pipeline and its task in the service's group.
struct BuildService::Running {
  std::shared_ptr<Pipeline> pipeline;
  tw::TaskGroup::Handle task;
};

namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Errors thrown by submit carry the queued phase, as no job has been accepted yet.
BuildError submissionError(BuildErrorCode code, std::string summary) {
  return BuildError(BuildPhase::queued, code, std::move(summary));
}

// Builds the result of a job that never had a pipeline, so startedAt is left alone. The result's
// phase is how the job ended, and may differ from the phase inside the error: a cancelled job
// carries an error from the queued phase.
tw::BuildResult endedBeforeStart(const tw::Uuid& id, BuildPhase phase, BuildError error, tw::Date now) {
  tw::BuildResult result;
  result.buildID = id;
  result.success = false;
  result.phase = phase;
  result.error = std::move(error);
  result.finishedAt = now;
  return result;
}

}  // namespace

BuildService::BuildService(tw::Executor mainLoop, tw::Executor background, ProjectStore& projects, BuildLogStore& logs)
    : BuildService(std::move(mainLoop), std::move(background), projects, logs, Options{}) {}

BuildService::BuildService(tw::Executor mainLoop, tw::Executor background, ProjectStore& projects, BuildLogStore& logs,
                           Options options)
    : remote([] {
        // Until the owner sets another function, no deployer is offered. The reason reaches the
        // pipeline, which quotes it when a remote build is requested.
        return Remote{nullptr, "iCloud is not ready yet."};
      }),
      main_(std::move(mainLoop)),
      background_(std::move(background)),
      projects_(projects),
      logs_(logs),
      options_(std::move(options)),
      stats_(options_.statsFile),
      lifetime_(this) {}

BuildService::~BuildService() {
  // The service normally lives as long as the process; a running build is told to stop so its
  // pipeline does not outlive the process's wish to end by much. Its completion finds us gone.
  pipelineTasks_.stopAll();
}

tw::Date BuildService::now() const { return std::chrono::system_clock::now(); }

// ---- submitting -------------------------------------------------------------------------------------

tw::Task<std::shared_ptr<BuildJob>> BuildService::submit(BuildRequest request) {
  auto project = projects_.project(request.projectID);
  if (!project) throw submissionError(BuildErrorCode::invalidRequest, "Unknown project. Refresh the project list.");

  // The stored project may be out of date, so a name it lacks triggers one refresh before the
  // request is refused. Known names skip the wait.
  if (!contains(project->schemes, request.scheme) || !contains(project->configurations, request.configuration)) {
    auto weak = lifetime_.token();
    co_await projects_.refresh(project->id);
    // The service may have gone while the inspection ran.
    if (!weak) throw tw::Cancelled();
    // If the project disappeared during the refresh, the old copy stays. It lacks the scheme or
    // the configuration, so one of the next two checks refuses the request.
    if (auto again = projects_.project(project->id)) project = std::move(again);
  }
  if (!contains(project->schemes, request.scheme))
    throw submissionError(BuildErrorCode::invalidRequest, "The scheme \u201c" + request.scheme +
                                                              "\u201d does not exist in " + project->displayName + ".");
  if (!contains(project->configurations, request.configuration))
    throw submissionError(BuildErrorCode::invalidRequest, "The configuration \u201c" + request.configuration +
                                                              "\u201d does not exist in " + project->displayName + ".");
  // Only an explicit local request needs the UDID here. An automatic one may still go over the air
  // without it, which resolveDeployMode decides when the build runs.
  if (request.deployMode == tw::RequestedDeployMode::local && !request.deviceUDID)
    throw submissionError(BuildErrorCode::deviceNotFound, "A local deploy needs a target device.");
  // Every lookup returns the first job of an id, and every event names its build by id alone: a
  // second job under a known id would be unreachable and would mix its events with the first's.
  // Checked here, after the inspection above, because another submission may have come first.
  if (job(request.id)) throw submissionError(BuildErrorCode::invalidRequest, "A build with this ID already exists.");

  std::shared_ptr<BuildJob> accepted;
  // target returns null when main_ wraps something other than an io_context executor; the job is
  // then created without one.
  if (auto* io = main_.target<asio::io_context::executor_type>())
    accepted = BuildJob::create(*io, request, project->displayName);
  else
    accepted = std::make_shared<BuildJob>(request, project->displayName);

  // Nothing suspends between the check for a known id and this line, so no other submission on the
  // main loop can take the same id in between.
  queue.modify([&](auto& list) { list.push_back(accepted); });
  Logger::build().info("Queued build {} {}/{} from {}", accepted->id.string(), project->displayName, request.scheme,
                       request.origin.displayText());
  // Positions come first, so a job that finds the service idle gets position 0 before it leaves
  // the queue.
  updateQueuePositions();
  startNextIfIdle();
  co_return accepted;
}

// Searches the running job, then the waiting ones, then the history, and returns null for an
// unknown id. An id that has dropped off the end of the limited history counts as unknown.
std::shared_ptr<BuildJob> BuildService::job(const tw::Uuid& id) const {
  if (*current && (*current)->id == id) return *current;
  for (const auto& j : *queue)
    if (j->id == id) return j;
  for (const auto& j : *history)
    if (j->id == id) return j;
  return nullptr;
}

// Position is the number of builds ahead: 0 gives the starting text, 1 gives "Waiting for 1 build
// ahead" and 3 gives "Waiting for 3 builds ahead".
std::string BuildService::queueDetail(std::int64_t position) {
  if (position == 0) return "Starting\u2026";
  return "Waiting for " + std::to_string(position) + " build" + (position == 1 ? "" : "s") + " ahead";
}

void BuildService::updateQueuePositions() {
  // The running build counts as one ahead. With two jobs waiting the positions are 1 and 2 while a
  // build runs, and 0 and 1 when none does.
  const std::int64_t offset = *current ? 1 : 0;
  // Events go out after each change; a subscriber cannot call back into us synchronously, but
  // iterate over a copy all the same.
  const auto waiting = *queue;
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    const auto& job = waiting[i];
    const std::int64_t position = std::int64_t(i) + offset;
    // Jobs whose position is unchanged are skipped, so subscribers get no status event without
    // news.
    if (job->status->queuePosition == position) continue;
    job->status.modify([&](tw::BuildStatus& s) {
      s.queuePosition = position;
      s.detail = queueDetail(position);
      s.updatedAt = now();
    });
    broadcast(BuildEvent::status(*job->status));
  }
}

// ---- running ----------------------------------------------------------------------------------------

void BuildService::startNextIfIdle() {
  // Goes round again only when the front job's project is gone: that job ends as failed and the
  // next is tried. The loop stops when a build has started, one is already running or the queue is
  // empty.
  for (;;) {
    if (*current || queue->empty()) return;
    auto job = queue->front();
    queue.modify([](auto& list) { list.erase(list.begin()); });

    auto project = projects_.project(job->request.projectID);
    if (!project) {
      finish(job,
             endedBeforeStart(
                 job->id, BuildPhase::failed,
                 BuildError(BuildPhase::preparing, BuildErrorCode::invalidRequest, "The project was removed."), now()));
      continue;
    }

    const auto started = now();
    // Must precede the update of positions, which counts current. A job that waited second at
    // position 1 is now first in the queue behind a running build, so it stays at 1 and sends no
    // event.
    current.assign(job);
    job->startedAt.set(started);
    updateQueuePositions();

    const auto header = BuildLogHeader::lines(*job, *project, started);
    auto writer = logs_.makeWriter(job->id, project->id, project->displayName, job->request.scheme, header);
    job->logFile.set(writer->url());

    BuildPlan plan;
    plan.buildID = job->id;
    // The plan gets a copy of the project as it stands at the start, which may be newer than the
    // one checked at submission.
    plan.project = *project;
    plan.scheme = job->request.scheme;
    plan.configuration = job->request.configuration;
    plan.requestedMode = job->request.deployMode;
    plan.deviceUDID = job->request.deviceUDID;
    plan.deviceName = job->request.deviceName;
    plan.isForVisionPro = job->request.isForVisionPro;

    // Asked anew for each build, so a deployer that became available while the job waited is used.
    auto offered = remote ? remote() : Remote{nullptr, "iCloud is not ready yet."};

    auto weakService = lifetime_.token();
    std::weak_ptr<BuildJob> weakJob = job;
    PipelineInputs inputs;
    inputs.plan = std::move(plan);
    inputs.log = std::move(writer);
    inputs.stats = &stats_;
    inputs.remote = std::move(offered.deployer);
    inputs.remoteUnavailableReason = std::move(offered.unavailableReason);
    // Holds the service and the job weakly: a report that arrives after either is gone is dropped,
    // and the pipeline does not keep them alive.
    inputs.report = [weakService, weakJob](const PipelineUpdate& update) {
      auto* service = weakService.get();
      auto job = weakJob.lock();
      if (!service || !job) return;
      service->applyUpdate(update, *job);
    };
    const auto projectID = project->id;
    inputs.onAppIcon = [weakService, projectID](const tw::Bytes& png) {
      if (auto* service = weakService.get()) service->projects_.setIcon(png, projectID);
    };
    const auto& folder = options_.workFolder.empty() ? workFolder() : options_.workFolder;
    inputs.workDirectory = ensureDirectory(folder / job->id.string());

    auto running = std::make_shared<Running>();
    running->pipeline =
        options_.makePipeline ? options_.makePipeline(std::move(inputs)) : makeRealPipeline(std::move(inputs));
    running_ = running;

    auto pipeline = running->pipeline;
    // Shared by the two callbacks below: run fills it on the pipeline's executor, and the end
    // callback reads it on the main loop after run has finished.
    auto result = std::make_shared<tw::BuildResult>();
    auto run = [pipeline, result]() -> tw::Task<void> { *result = co_await pipeline->run(); };
    // The end is heard on the main loop; `running` rides along, keeping the pipeline until the
    // main loop has heard it.
    auto ended = [main = main_, weakService, job, running, result](std::exception_ptr error) {
      asio::post(main, [weakService, job, running, result, error] {
        auto* service = weakService.get();
        if (!service) return;
        if (error) {
          // A pipeline never fails; should one all the same, the job must still end.
          *result = tw::BuildResult{};
          result->buildID = job->id;
          result->phase = BuildPhase::failed;
          result->error = BuildError(BuildPhase::preparing, BuildErrorCode::internalError, tw::describe(error));
          result->startedAt = *job->startedAt;
          result->finishedAt = std::chrono::system_clock::now();
        }
        service->completed(job, std::move(*result));
      });
    };
    // The handle is kept in Running so that cancel can reach the task. Returning here leaves
    // further jobs waiting until completed calls this method again.
    running->task = pipelineTasks_.spawn(pipeline->executor(), std::move(run), std::move(ended));
    return;
  }
}

// The order matters: the result is recorded while the job is still current, so a lookup finds it
// throughout, and current is cleared before the next start, which would otherwise return at once.
void BuildService::completed(const std::shared_ptr<BuildJob>& job, tw::BuildResult result) {
  finish(job, std::move(result));
  current.assign(nullptr);
  running_.reset();
  // The finished build's log grew; other folders are listed again only where they changed.
  logs_.reloadProject(job->request.projectID);
  startNextIfIdle();
}

// A running build is only asked to stop; its result arrives later through completed. A waiting one
// ends here at once. An id that is neither running nor waiting is ignored.
void BuildService::cancel(const tw::Uuid& id) {
  if (*current && (*current)->id == id) {
    (*current)->status.modify([](tw::BuildStatus& s) { s.detail = "Cancelling\u2026"; });
    // The local copy keeps the Running object alive during the call, even if running_ is reset
    // meanwhile.
    if (auto running = running_) running->task.cancel();
    return;
  }
  auto it = std::find_if(queue->begin(), queue->end(), [&](const auto& j) { return j->id == id; });
  if (it == queue->end()) return;
  auto job = *it;
  const auto index = std::size_t(it - queue->begin());
  // The job leaves the queue before finish puts it into the history, so it is never listed in
  // both. Those behind it move up once it has ended.
  queue.modify([&](auto& list) { list.erase(list.begin() + std::ptrdiff_t(index)); });
  finish(job, endedBeforeStart(job->id, BuildPhase::cancelled,
                               BuildError(BuildPhase::queued, BuildErrorCode::cancelled,
                                          "The build was cancelled before it started."),
                               now()));
  updateQueuePositions();
}

// The common end of every job, whether it ran, was cancelled while waiting or lost its project. It
// sets the result and final status, files the job in the history and then sends the finished
// event.
void BuildService::finish(const std::shared_ptr<BuildJob>& job, tw::BuildResult result) {
  job->result.set(result);
  job->status.modify([&](tw::BuildStatus& s) {
    s.phase = result.phase;
    // Success shows a full bar; a failed or cancelled build shows no progress instead of its last
    // value.
    s.progress = result.success ? std::optional<double>(1.0) : std::nullopt;
    if (result.error) s.detail = result.error->summary;
    s.deployMode = result.deployMode;
    s.queuePosition = std::nullopt;
    s.updatedAt = now();
  });
  history.modify([&](auto& list) {
    // Newest first, so cutting the list to historyLimit drops the oldest job.
    list.insert(list.begin(), job);
    if (list.size() > historyLimit) list.resize(historyLimit);
  });
  Logger::build().info("Build {} finished: {}", job->id.string(), tw::rawValue(result.phase));
  // The result is moved away here, so it must stay the last use; the job received its own copy
  // above.
  broadcast(BuildEvent::finished(std::move(result)));
}

// Used when the options bring no pipeline factory. Each pipeline gets a new strand on the
// background executor, which keeps its steps from overlapping. The stats pointer is dereferenced
// and must not be null.
std::shared_ptr<BuildService::Pipeline> BuildService::makeRealPipeline(PipelineInputs inputs) {
  BuildPipeline::Environment environment{
      .main = main_,
      .strand = asio::make_strand(background_),
      .runner = ProcessRunner(background_, options_.runnerTiming),
      .tools = options_.tools,
      .workFolder = options_.workFolder,
      .flushInterval = options_.flushInterval,
  };
  auto pipeline =
      std::make_shared<BuildPipeline>(std::move(inputs.plan), std::move(inputs.log), *inputs.stats,
                                      std::move(inputs.remote), std::move(inputs.remoteUnavailableReason),
                                      std::move(inputs.report), std::move(inputs.onAppIcon), std::move(environment));
  return pipeline;
}

// ---- events -----------------------------------------------------------------------------------------

tw::AsyncStream<BuildEvent> BuildService::subscribe() {
  auto key = tw::Uuid::random();
  tw::AsyncStream<BuildEvent> stream;
  // The map and the caller hold handles to the same stream, so what broadcast yields reaches the
  // subscriber. Earlier events are not replayed.
  subscribers_.emplace(key, stream);
  auto weak = lifetime_.token();
  auto main = main_;
  stream.setOnCancel([weak, key, main] {
    // The removal is posted, not done on the spot: the cancel may come from elsewhere, and erasing
    // during broadcast would change the map under its loop.
    asio::post(main, [weak, key] {
      if (auto* service = weak.get()) service->subscribers_.erase(key);
    });
  });
  return stream;
}

void BuildService::broadcast(const BuildEvent& event) {
  for (const auto& [key, stream] : subscribers_) stream.yield(event);
}

void BuildService::applyUpdate(const PipelineUpdate& update, BuildJob& job) {
  // An update can still arrive after the job has ended; applying it would replace the final phase
  // with a running one.
  if (job.isFinished()) return;
  job.status.modify([&](tw::BuildStatus& s) {
    s.phase = update.phase;
    s.progress = update.progress;
    s.detail = update.detail;
    s.deployMode = update.deployMode;
    s.queuePosition = std::nullopt;
    s.updatedAt = now();
  });
  broadcast(BuildEvent::status(*job.status));
}

}  // namespace lark

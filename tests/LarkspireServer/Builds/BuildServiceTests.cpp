/*
 * Runs a BuildService against a scripted pipeline, a fake project inspector and temporary
 * directories, and checks how requests are accepted, queued, started, ended, cancelled and
 * announced. The fixture holds the main loop, and work posted there moves on when a test pumps it
 * through runAsync, runUntil or poll. A typical test submits jobs, drops the events of that setup
 * with takeEvents, acts through report, endCurrent or cancel, and then compares the events
 * rendered as short strings. Since takeEvents empties the log, such a comparison covers just what
 * happened after the previous call. The log header tests read the file a started build leaves, or
 * call the header formatter directly.
 */
#include "LarkspireServer/Builds/BuildService.hpp"

#include <gtest/gtest.h>

#include "LarkspireServer/Builds/BuildLogHeader.hpp"
#include "TidewellKit/Support/Iso8601.hpp"
#include "tests/LarkspireServer/Builds/BuildServiceTestSupport.hpp"

namespace {

using namespace buildtest;
using lark::BuildJob;
using lark::BuildLogHeader;
using lark::BuildOrigin;
using lark::BuildRequest;
using tw::BuildErrorCode;
using tw::BuildPhase;
using tw::RequestedDeployMode;

// Shared setup with two known projects, helpers that pump the main loop, and an event log
// subscribed before the test body runs, so the first submit of a test is already recorded.
class BuildServiceTest : public ::testing::Test {
 protected:
  BuildServiceTest() {
    fs::create_directories(dir / "support");
    // The first list holds the schemes, the second the configurations. They must be in place
    // before addProject, because adding a project inspects it and the stored lists come from that
    // inspection.
    inspector.results["App"] = {{"App", "AppTests"}, {"Debug", "Release"}};
    inspector.results["Other"] = {{"Other"}, {"Debug"}};
    appID = addProject("App");
    otherID = addProject("Other");
    // Forgets the inspections made while adding the projects, so that a test sees just the ones
    // its own submits cause.
    inspector.calls.clear();
    events.start(service, io);
  }
  ~BuildServiceTest() override {
    // No build may outlive the test: a scripted pipeline waiting for its next step holds itself
    // (its frame waits in the stream it owns) and would leak.
    const auto queued = *service.queue;
    // Goes through a copy, as cancel takes the job out of the queue being walked. With the queue
    // emptied first, the end of the running build has no successor to start.
    for (const auto& job : queued) service.cancel(job->id);
    if (auto running = *service.current) service.cancel(running->id);
    // Cancelling the running build is a request; the service counts as running until the pipeline
    // has returned, which needs the loop.
    runUntil([&] { return !service.isRunning(); });
    // A cancelled stream leaves the service on a later main-loop turn, so the loop is pumped once
    // more while the service still exists.
    events.stream.cancel();
    poll();
  }

  // Creates an empty bundle directory, adds it to the store and returns the id of the project with
  // that display name. Names therefore have to differ within a test. If the project does not show
  // up in time, the test records a failure and gets a default id.
  tw::Uuid addProject(const std::string& name) {
    auto bundle = dir / ("code/" + name + ".xcodeproj");
    fs::create_directories(bundle);
    store.add({bundle});
    auto added = [&]() -> std::optional<Project> {
      for (const auto& p : *store.projects)
        if (p.displayName == name && p.lastRefreshed) return p;
      return std::nullopt;
    };
    // Being listed is not enough: a refresh or icon search still under way could finish in the
    // middle of a test and change the project or the inspector's call list.
    EXPECT_TRUE(runUntil([&] { return added() && store.refreshing->empty() && store.pendingIconSearches() == 0; }))
        << "project " << name << " was not added";
    return added() ? added()->id : tw::Uuid();
  }

  // Pumps the loop until the condition holds or the common wait limit is reached. The result is
  // false in the second case, so a test that depends on the condition has to check it.
  bool runUntil(const std::function<bool()>& condition) {
    return larktest::runUntil(io, condition, larktest::kWaitLimit, std::chrono::milliseconds(2));
  }
  // Lets posted work (event delivery, hops to the strands and back) settle. Whatever is ready runs
  // however late this thread gets to it: a time slice alone can pass before it runs anything.
  void poll() {
    for (int i = 0; i < 5; ++i) {
      // An io_context that has run out of work stays stopped, and poll would return at once
      // without running a handler. The repeated rounds give work that hops to another thread time
      // to come back.
      io.restart();
      io.poll();
      io.run_for(std::chrono::milliseconds(2));
    }
  }

  // Builds a request that is valid as it stands: known project, existing scheme and configuration,
  // and a deploy mode that needs no device. Every call draws a new id, so requests collide only
  // where a test copies one.
  BuildRequest request(std::string scheme = "App", std::string configuration = "Debug") {
    BuildRequest r;
    r.id = tw::Uuid::random();
    r.projectID = appID;
    r.scheme = std::move(scheme);
    r.configuration = std::move(configuration);
    r.deployMode = RequestedDeployMode::automatic;
    r.origin = BuildOrigin::device("Anna's iPhone");
    r.createdAt = std::chrono::system_clock::now();
    return r;
  }

  // Returns once the service has accepted the request. The poll afterwards lets the pipeline start
  // and the queued event arrive, so callers can check both right away. A refusal leaves this
  // helper as an exception.
  std::shared_ptr<BuildJob> submit(BuildRequest r) {
    auto job = larktest::runAsync(io, service.submit(std::move(r)));
    poll();
    return job;
  }
  // Expects a refusal and hands back its error. Another exception type passes through and fails
  // the test; an accepted request records a failure and yields a default error, so the caller's
  // own checks still run.
  tw::BuildError submitFailure(BuildRequest r) {
    try {
      larktest::runAsync(io, service.submit(std::move(r)));
    } catch (const tw::BuildError& e) {
      return e;
    }
    ADD_FAILURE() << "the request was accepted";
    return {};
  }
  // Ends the running build and waits until the service has taken its result.
  void endCurrent(std::optional<tw::BuildResult> result = std::nullopt) {
    // Keeps its own reference, because service.current moves on to the next job as soon as this
    // one has ended.
    auto job = *service.current;
    // A failed ASSERT leaves just this helper, not the test that called it; the test goes on with
    // its next line.
    ASSERT_TRUE(job);
    scripted.end(job->id, result ? *result : ScriptedPipelines::succeeded(job->id));
    // Being finished is reached before the follow-up work has settled; the poll after it lets the
    // finished event and the start of the next job through.
    ASSERT_TRUE(runUntil([&] { return job->isFinished(); }));
    poll();
  }
  void report(const tw::Uuid& id, PipelineUpdate update) {
    scripted.report(id, std::move(update));
    // Events reach the log through the main loop, so the size read here is still the one before
    // the report. The result of the wait is dropped: a report that causes no event shows up in the
    // test's own comparison.
    auto before = events.events.size();
    runUntil([&] { return events.events.size() > before; });
  }

  // Renders an event as one line that is easy to compare: kind, first four characters of the id,
  // phase, and for a status also queue position and detail. A missing position becomes a dash, as
  // in "building - Compiling". Progress and deploy mode are left out, so tests that care about
  // them look at the status itself.
  static std::string describe(const BuildEvent& e) {
    if (auto* s = e.statusValue())
      return "status " + s->buildID.string().substr(0, 4) + " " + std::string(tw::rawValue(s->phase)) + " " +
             (s->queuePosition ? std::to_string(*s->queuePosition) : "-") + " " + s->detail;
    auto* r = e.finishedValue();
    return "finished " + r->buildID.string().substr(0, 4) + " " + std::string(tw::rawValue(r->phase));
  }
  // Settles posted work first, so that events still on their way count as part of this batch and
  // do not leak into the next one.
  std::vector<std::string> takeEvents() {
    poll();
    std::vector<std::string> out;
    for (const auto& e : events.take()) out.push_back(describe(e));
    return out;
  }
  // Gives the expected text in the form describe produces; rest holds phase, position and detail,
  // for example "queued 1 Waiting for 1 build ahead".
  static std::string status(const std::shared_ptr<BuildJob>& job, const std::string& rest) {
    return "status " + job->id.string().substr(0, 4) + " " + rest;
  }
  static std::string finished(const std::shared_ptr<BuildJob>& job, const std::string& phase) {
    return "finished " + job->id.string().substr(0, 4) + " " + phase;
  }

  // The order of these members matters. The world is built from the runtime and the directory, and
  // the references bind to parts of the world, so each has to follow what it uses. Destruction
  // runs backwards: the event log goes first, then the world, then the runtime and the directory.
  larktest::TempDir dir;
  tw::Runtime runtime{2};
  asio::io_context& io = runtime.mainLoop();
  ScriptedBuildWorld world{runtime, dir.path()};
  FakeInspector& inspector = world.inspector;
  lark::ProjectStore& store = world.store;
  ScriptedPipelines& scripted = world.scripted;
  BuildService& service = world.service;
  EventLog events;
  tw::Uuid appID;
  tw::Uuid otherID;
};

// ---- submitting --------------------------------------------------------------------------------

TEST_F(BuildServiceTest, SubmitWhileIdleStartsAtOnce) {
  // Fills in the optional device fields too, so that the checks on the pipeline's inputs show that
  // they are passed on.
  auto r = request();
  r.deployMode = RequestedDeployMode::local;
  r.deviceUDID = "00008120-001A2C3E0E41401E";
  r.deviceName = "Anna's iPhone";
  r.isForVisionPro = true;
  auto job = submit(r);

  // An idle service does not leave the job in the queue: it is already current when submit
  // returns.
  EXPECT_EQ(*service.current, job);
  EXPECT_TRUE(service.queue->empty());
  EXPECT_TRUE(service.isRunning());
  EXPECT_TRUE(job->startedAt->has_value());
  ASSERT_TRUE(job->logFile->has_value());
  EXPECT_TRUE(fs::exists(**job->logFile));
  EXPECT_EQ(job->projectName, "App");
  // It keeps its queued status until the pipeline's first report.
  EXPECT_EQ(job->status->phase, BuildPhase::queued);
  // Position 0 means that no build is ahead. It belongs to the job that starts at once, while
  // waiting jobs count from 1.
  EXPECT_EQ(job->status->queuePosition, 0);
  EXPECT_EQ(job->status->detail, "Starting…");
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{status(job, "queued 0 Starting…")}));

  // This has to be an ASSERT: the next line looks the id up and dereferences the entry, which
  // exists only if the pipeline was started.
  ASSERT_EQ(scripted.order, (std::vector<tw::Uuid>{job->id}));
  const auto& in = scripted.builds[job->id]->inputs;
  EXPECT_EQ(in.plan.buildID, job->id);
  EXPECT_EQ(in.plan.project, *store.project(appID));
  EXPECT_EQ(in.plan.scheme, "App");
  EXPECT_EQ(in.plan.configuration, "Debug");
  EXPECT_EQ(in.plan.requestedMode, RequestedDeployMode::local);
  EXPECT_EQ(in.plan.deviceUDID, r.deviceUDID);
  EXPECT_EQ(in.plan.deviceName, r.deviceName);
  EXPECT_TRUE(in.plan.isForVisionPro);
  EXPECT_EQ(in.log->url(), **job->logFile);
  EXPECT_EQ(in.stats, &service.stats());
  // No remote provider is set in this test, so the pipeline gets no deployer but a reason it can
  // show to the user.
  EXPECT_EQ(in.remote, nullptr);
  EXPECT_EQ(in.remoteUnavailableReason, "iCloud is not ready yet.");
  // Each build works in a directory named after its id, and the service has created it by the time
  // the pipeline gets its inputs.
  EXPECT_EQ(in.workDirectory, dir / "work" / job->id.string());
  EXPECT_TRUE(fs::is_directory(in.workDirectory));
  EXPECT_EQ(service.job(job->id), job);
}

TEST_F(BuildServiceTest, QueuePositionsWhileBusy) {
  auto a = submit(request());
  auto b = submit(request());
  auto c = submit(request());
  auto d = submit(request());
  EXPECT_EQ(*service.current, a);
  // The running job is not part of the queue, yet it counts as a build ahead: b is first in the
  // queue and has position 1, d is third and has position 3.
  EXPECT_EQ(*service.queue, (std::vector<std::shared_ptr<BuildJob>>{b, c, d}));
  EXPECT_EQ(takeEvents(),
            (std::vector<std::string>{status(a, "queued 0 Starting…"), status(b, "queued 1 Waiting for 1 build ahead"),
                                      status(c, "queued 2 Waiting for 2 builds ahead"),
                                      status(d, "queued 3 Waiting for 3 builds ahead")}));
  // The wording depends on the number alone: 0 is the starting text, 1 takes the singular and
  // larger numbers the plural.
  EXPECT_EQ(BuildService::queueDetail(0), "Starting…");
  EXPECT_EQ(BuildService::queueDetail(1), "Waiting for 1 build ahead");
  EXPECT_EQ(BuildService::queueDetail(12), "Waiting for 12 builds ahead");
}

TEST_F(BuildServiceTest, SubmissionFailures) {
  // One refused request: change spoils a valid request, and code and summary are what the
  // submitter must get back.
  struct Case {
    std::string name;
    std::function<void(BuildRequest&)> change;
    BuildErrorCode code;
    std::string summary;
  };
  const std::vector<Case> cases{
      {"unknown project", [](BuildRequest& r) { r.projectID = tw::Uuid::random(); }, BuildErrorCode::invalidRequest,
       "Unknown project. Refresh the project list."},
      {"scheme is tested before configuration",
       [](BuildRequest& r) {
         r.scheme = "Nope";
         r.configuration = "Nope";
       },
       BuildErrorCode::invalidRequest, "The scheme “Nope” does not exist in App."},
      {"schemes compare case-sensitively", [](BuildRequest& r) { r.scheme = "app"; }, BuildErrorCode::invalidRequest,
       "The scheme “app” does not exist in App."},
      {"configuration", [](BuildRequest& r) { r.configuration = "Beta"; }, BuildErrorCode::invalidRequest,
       "The configuration “Beta” does not exist in App."},
      {"local without a device",
       [](BuildRequest& r) {
         // The device name is set and the UDID is not, which shows that a name alone does not
         // count as a target device.
         r.deployMode = RequestedDeployMode::local;
         r.deviceName = "Anna's iPhone";
       },
       BuildErrorCode::deviceNotFound, "A local deploy needs a target device."},
  };
  // With a build running, a request accepted by mistake would land in the queue, where the check
  // below sees it. On an idle service it would become current and leave the queue empty.
  auto running = submit(request());
  takeEvents();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new request per case has a new id, so no case can fail for an id that is already known.
    auto r = request();
    c.change(r);
    auto error = submitFailure(r);
    // The refusal happens before a pipeline exists, so the error carries the queued phase.
    EXPECT_EQ(error.phase, BuildPhase::queued);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.summary, c.summary);
    EXPECT_EQ(error.suggestion, std::nullopt);
    EXPECT_TRUE(error.compilerErrors.empty());
    EXPECT_TRUE(service.queue->empty());
    // A refused request leaves no trace: no job under its id, no queue entry and no event.
    EXPECT_EQ(service.job(r.id), nullptr);
    EXPECT_TRUE(takeEvents().empty());
  }
  EXPECT_EQ(*service.current, running);
  EXPECT_TRUE(service.history->empty());
}

TEST_F(BuildServiceTest, ReinspectsOnlyWhenSchemeOrConfigurationIsMissing) {
  submit(request());
  // The lists stored when the project was added already contain App and Debug, so the request is
  // checked without asking the inspector.
  EXPECT_TRUE(inspector.calls.empty());

  // A scheme the stored list lacks but the new inspection finds is accepted.
  inspector.results["App"] = {{"App", "Widget"}, {"Debug", "Release"}};
  auto widget = submit(request("Widget"));
  // One inspection was enough to find the new scheme, and the request went on without the
  // submitter having to try again.
  EXPECT_EQ(inspector.calls, (std::vector<std::string>{"App"}));
  EXPECT_EQ(widget->request.scheme, "Widget");

  auto beta = request("App", "Beta");
  EXPECT_EQ(submitFailure(beta).summary, "The configuration “Beta” does not exist in App.");
  // Beta is missing from the stored list and from the fresh one. The count going from 1 to 2 shows
  // that the service looked again before it refused.
  EXPECT_EQ(inspector.calls.size(), 2u);

  // Auto and remote need no device.
  auto remote = request();
  remote.deployMode = RequestedDeployMode::remote;
  EXPECT_NO_THROW(submit(remote));
}

TEST_F(BuildServiceTest, KnownBuildIDsAreRefused) {
  auto running = submit(request());
  auto queued = submit(request());
  endCurrent();  // running is now in the history, queued runs
  auto waiting = submit(request());
  takeEvents();
  // Takes one id from each place a job can be in: the history, the running slot and the queue. The
  // variable names tell the state at submission, not the present one.
  for (const auto& known : {running, queued, waiting}) {
    auto r = request();
    r.id = known->id;
    auto error = submitFailure(r);
    EXPECT_EQ(error.code, BuildErrorCode::invalidRequest);
    EXPECT_EQ(error.phase, BuildPhase::queued);
    EXPECT_EQ(error.summary, "A build with this ID already exists.");
  }
  // The one entry is the waiting job from the setup; none of the three refused requests was added
  // to it.
  EXPECT_EQ(service.queue->size(), 1u);
  EXPECT_TRUE(takeEvents().empty());
}

TEST_F(BuildServiceTest, TwoRequestsWithOneIDWaitingForTheSameInspection) {
  // Both need the re-inspection and so both are past the id check while it runs; the second to
  // resume must not queue a second job under the id.
  inspector.results["App"] = {{"App", "Widget"}, {"Debug", "Release"}};
  // Holds the inspection open until release, which keeps both submits suspended at the same point.
  inspector.hold = true;
  auto first = request("Widget");
  // The copy includes the id, which is what makes the two requests collide.
  auto second = first;
  std::optional<std::shared_ptr<BuildJob>> accepted;
  std::exception_ptr firstError, secondError;
  // Spawned directly because runAsync would wait for the first submit to finish before the second
  // could begin. On a refusal the handler gets a null job, so accepted is set by a success alone.
  asio::co_spawn(io, service.submit(first), [&](std::exception_ptr e, std::shared_ptr<BuildJob> j) {
    firstError = e;
    if (j) accepted = j;
  });
  asio::co_spawn(io, service.submit(second), [&](std::exception_ptr e, std::shared_ptr<BuildJob> j) {
    secondError = e;
    if (j) accepted = j;
  });
  // Two submits need the inspection but a single one is waiting: the second request joins the one
  // already under way. The call count of 1 below confirms it.
  ASSERT_TRUE(runUntil([&] { return inspector.waiting == 1; }));
  inspector.release();
  // Exactly one of the two must be refused, so the first error to appear ends the wait; poll then
  // lets the accepted job start.
  ASSERT_TRUE(runUntil([&] { return firstError || secondError; }));
  poll();
  // The submits resume in the order they began to wait, so the first request gets the id and the
  // second one finds it taken.
  EXPECT_FALSE(firstError);
  ASSERT_TRUE(secondError);
  try {
    std::rethrow_exception(secondError);
  } catch (const tw::BuildError& e) {
    EXPECT_EQ(e.summary, "A build with this ID already exists.");
  }
  EXPECT_EQ(inspector.calls.size(), 1u);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*service.current, *accepted);
  EXPECT_TRUE(service.queue->empty());
}

// ---- running, ending, cancelling -------------------------------------------------------------------

TEST_F(BuildServiceTest, WhenABuildEndsTheNextStartsAndPositionsDrop) {
  auto a = submit(request());
  auto b = submit(request());
  auto c = submit(request());
  takeEvents();

  report(a->id, PipelineUpdate{BuildPhase::building, 0.4, "Compiling", tw::DeployMode::local, {"line"}});
  endCurrent();
  // The start of b causes no event of its own. Only c, which goes on waiting, gets a new position:
  // it drops from 2 to 1.
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{status(a, "building - Compiling"), finished(a, "succeeded"),
                                                    status(c, "queued 1 Waiting for 1 build ahead")}));
  EXPECT_EQ(*service.current, b);
  EXPECT_EQ(*service.history, (std::vector<std::shared_ptr<BuildJob>>{a}));
  // The started job keeps its last queued status until its pipeline reports.
  EXPECT_EQ(b->status->phase, BuildPhase::queued);
  EXPECT_EQ(b->status->queuePosition, 1);
  EXPECT_TRUE(b->startedAt->has_value());

  // a's status took the result.
  EXPECT_EQ(a->status->phase, BuildPhase::succeeded);
  // Success sets the progress to 1.0 whatever was reported last, here 0.4. The detail stays as
  // reported, since a result without an error brings no text to replace it.
  EXPECT_EQ(a->status->progress, 1.0);
  EXPECT_EQ(a->status->detail, "Compiling");
  EXPECT_EQ(a->status->deployMode, tw::DeployMode::local);
  EXPECT_EQ(a->status->queuePosition, std::nullopt);
  EXPECT_TRUE(a->isFinished());

  report(b->id, PipelineUpdate{BuildPhase::preparing, 0.01, "Preparing…", std::nullopt, {}});
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{status(b, "preparing - Preparing…")}));

  // A failed result without success has no progress; its error's summary is the detail.
  tw::BuildResult failed;
  failed.buildID = b->id;
  failed.phase = BuildPhase::failed;
  failed.error = tw::BuildError(BuildPhase::building, BuildErrorCode::compileError, "2 errors");
  failed.finishedAt = std::chrono::system_clock::now();
  endCurrent(failed);
  // The 0.01 reported before is cleared, so a failed build does not keep showing a partial
  // progress.
  EXPECT_EQ(b->status->progress, std::nullopt);
  EXPECT_EQ(b->status->detail, "2 errors");
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{finished(b, "failed")}));
  EXPECT_EQ(*service.current, c);
  endCurrent();
  EXPECT_EQ(*service.current, nullptr);
  EXPECT_FALSE(service.isRunning());
  // The newest finished job comes first in the history.
  EXPECT_EQ(*service.history, (std::vector<std::shared_ptr<BuildJob>>{c, b, a}));
}

TEST_F(BuildServiceTest, CancellingAQueuedJob) {
  auto a = submit(request());
  auto b = submit(request());
  auto c = submit(request());
  auto d = submit(request());
  takeEvents();

  service.cancel(c->id);
  // Only jobs behind the cancelled one move up: b keeps position 1 and gets no event, d goes from
  // 3 to 2. The finished event comes before the new position.
  EXPECT_EQ(takeEvents(),
            (std::vector<std::string>{finished(c, "cancelled"), status(d, "queued 2 Waiting for 2 builds ahead")}));
  EXPECT_EQ(*service.queue, (std::vector<std::shared_ptr<BuildJob>>{b, d}));
  ASSERT_TRUE(c->isFinished());
  const auto& result = **c->result;
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.phase, BuildPhase::cancelled);
  // The error names the queued phase, the one the job was in when it was cancelled.
  EXPECT_EQ(result.error, tw::BuildError(BuildPhase::queued, BuildErrorCode::cancelled,
                                         "The build was cancelled before it started."));
  EXPECT_EQ(result.startedAt, std::nullopt);
  EXPECT_EQ(c->status->detail, "The build was cancelled before it started.");
  EXPECT_EQ(c->status->queuePosition, std::nullopt);
  // The log file belongs to the start of a build, so a job that did not start has none, just as it
  // has no start time.
  EXPECT_EQ(*c->logFile, std::nullopt);
  // The job left the queue, but its id can still be looked up through the history.
  EXPECT_EQ(service.job(c->id), c);
  // Uses count, because the index operator would add an empty entry for an id that is not there.
  EXPECT_EQ(scripted.builds.count(c->id), 0u);

  // Ids of finished jobs and unknown ids change nothing.
  service.cancel(c->id);
  service.cancel(tw::Uuid::random());
  EXPECT_TRUE(takeEvents().empty());
  // The second cancel of the same job did not add it to the history again.
  EXPECT_EQ(service.history->size(), 1u);
}

TEST_F(BuildServiceTest, CancellingTheRunningBuild) {
  auto a = submit(request());
  auto b = submit(request());
  takeEvents();
  int notified = 0;
  auto token = a->status.observe([&](const tw::BuildStatus&) { ++notified; });

  service.cancel(a->id);
  service.cancel(a->id);
  EXPECT_EQ(a->status->detail, "Cancelling…");
  // Both calls set the status and tell the observer, although the second changes nothing in the
  // text. The loop has not been pumped since, so the observer was called from within cancel.
  EXPECT_EQ(notified, 2);
  // The job stays current until its pipeline returns; nothing is published for the request.
  EXPECT_EQ(*service.current, a);
  EXPECT_FALSE(a->isFinished());
  ASSERT_TRUE(runUntil([&] { return a->isFinished(); }));
  poll();
  // The request reached the pipeline, which returned the cancelled result itself. A queued job
  // differs here: the service makes its result.
  EXPECT_TRUE(scripted.builds[a->id]->cancelled);
  EXPECT_EQ((*a->result)->phase, BuildPhase::cancelled);
  EXPECT_EQ(a->status->detail, "The build was cancelled.");
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{finished(a, "cancelled")}));
  // A cancelled build frees the running slot like one that succeeded, and the next job takes it.
  EXPECT_EQ(*service.current, b);
}

TEST_F(BuildServiceTest, HistoryKeepsTheFiftyNewest) {
  // Lets the pipelines end by themselves, so no endCurrent is needed for each build.
  scripted.immediate = true;
  std::vector<std::shared_ptr<BuildJob>> jobs;
  // One build more than the history holds, so that exactly the oldest, jobs[0], has to go.
  for (int i = 0; i < 51; ++i) {
    jobs.push_back(larktest::runAsync(io, service.submit(request())));
    // Waits for an idle service before the next submit, so the builds finish in the order of the
    // vector and do not queue up.
    ASSERT_TRUE(runUntil([&] { return jobs.back()->isFinished() && !service.isRunning(); }));
  }
  ASSERT_EQ(service.history->size(), 50u);
  EXPECT_EQ(service.history->front(), jobs.back());
  EXPECT_EQ(service.history->back(), jobs[1]);
  // A job dropped from the history is gone for the lookup by id as well, while jobs[1], now the
  // oldest, is still found.
  EXPECT_EQ(service.job(jobs[0]->id), nullptr);
  EXPECT_EQ(service.job(jobs[1]->id), jobs[1]);
}

TEST_F(BuildServiceTest, AQueuedJobWhoseProjectWasRemoved) {
  auto a = submit(request());
  auto r = request("Other");
  r.projectID = otherID;
  auto b = submit(r);
  auto c = submit(request());
  takeEvents();

  // Removing the project leaves the queued job alone; the service notices when the job's turn
  // comes.
  store.remove(otherID);
  endCurrent();
  // When a ends, b is taken from the queue, fails without a pipeline, and c follows at once. As c
  // starts in the same go, it gets no event for a position in between.
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{finished(a, "succeeded"), finished(b, "failed")}));
  const auto& result = **b->result;
  EXPECT_EQ(result.error,
            tw::BuildError(BuildPhase::preparing, BuildErrorCode::invalidRequest, "The project was removed."));
  EXPECT_EQ(result.deployMode, std::nullopt);
  // The check for the project comes before the start, so there is neither a log file nor a start
  // time, although the error names the preparing phase.
  EXPECT_EQ(*b->logFile, std::nullopt);
  EXPECT_EQ(*b->startedAt, std::nullopt);
  EXPECT_EQ(*service.current, c);
  EXPECT_EQ(*service.history, (std::vector<std::shared_ptr<BuildJob>>{b, a}));
}

TEST_F(BuildServiceTest, RemoteProviderAndAppIcon) {
  auto deployer = std::shared_ptr<lark::RemoteDeploying>();
  int calls = 0;
  service.remote = [&] {
    ++calls;
    return BuildService::Remote{nullptr, "The Mac is not signed in to iCloud."};
  };
  auto a = submit(request());
  // The provider was asked once for the one build started, and its reason went into the inputs
  // unchanged.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(scripted.builds[a->id]->inputs.remoteUnavailableReason, "The Mac is not signed in to iCloud.");

  // The icon hand-over stores the PNG as the project's icon.
  const tw::Bytes png{0x89, 'P', 'N', 'G', 1, 2, 3};
  // Calls the callback as a pipeline would. The store has the icon hash when the call returns, so
  // no pumping is needed before the check.
  scripted.builds[a->id]->inputs.onAppIcon(png);
  EXPECT_TRUE(store.project(appID)->iconHash.has_value());
}

// ---- the log header ---------------------------------------------------------------------------------

TEST_F(BuildServiceTest, LogHeaderOfADeviceBuild) {
  auto r = request();
  r.deployMode = RequestedDeployMode::local;
  r.deviceName = "Anna's iPhone";
  r.deviceUDID = "00008120-001A2C3E0E41401E";
  auto job = submit(r);
  const auto project = *store.project(appID);
  // The header shows the job's own start time in whole seconds, so the expected text is taken from
  // the job and not from a second look at the clock.
  const auto started = tw::iso8601::formatWholeSeconds(**job->startedAt);
  // Compares the whole file: the header is written when the build starts, and before the first
  // report nothing else follows it. The blank line at the end separates it from the build output.
  EXPECT_EQ(larktest::readText(**job->logFile),
            "Larkspire log\n"
            "Build ID:      " +
                job->id.string() +
                "\n"
                "Started:       " +
                started +
                "\n"
                "Origin:        Anna's iPhone\n"
                "Project:       App (" +
                project.path +
                ")\n"
                "Scheme:        App\n"
                "Configuration: Debug\n"
                "Deploy mode:   local\n"
                "Device:        Anna's iPhone (00008120-001A2C3E0E41401E)\n"
                "\n");
}

TEST_F(BuildServiceTest, LogHeaderOfAMacBuildWithoutDevice) {
  BuildJob job(request(), "App");
  auto r = job.request;
  const auto project = *store.project(appID);
  // The fraction tells cutting from rounding: 05.678 seconds must appear as 05, where rounding
  // would give 06.
  const auto now = *tw::iso8601::parse("2025-01-02T03:04:05.678Z");
  BuildRequest macRequest = r;
  macRequest.origin = BuildOrigin::mac();
  macRequest.deployMode = RequestedDeployMode::remote;
  BuildJob macJob(macRequest, "App");
  auto header = BuildLogHeader::lines(macJob, project, now);
  // A title, eight labelled fields and a blank line make ten entries. The indices below rely on
  // that order: 2 is the start time, 8 the device, 9 the blank line.
  ASSERT_EQ(header.size(), 10u);
  EXPECT_EQ(header[2], "Started:       2025-01-02T03:04:05Z");
  EXPECT_EQ(header[3], "Origin:        Mac (test build)");
  EXPECT_EQ(header[7], "Deploy mode:   remote");
  // The dash stands for the missing name. The space that separates it from the UDID stays even
  // when there is no UDID to follow.
  EXPECT_EQ(header[8], "Device:        – ");
  EXPECT_EQ(header[9], "");
  // A UDID without a name.
  macRequest.deviceUDID = "UDID-1";
  macRequest.deployMode = RequestedDeployMode::automatic;
  EXPECT_EQ(BuildLogHeader::lines(BuildJob(macRequest, "App"), project, now)[8], "Device:        – (UDID-1)");
  // The automatic mode is written in its short form, "auto".
  EXPECT_EQ(BuildLogHeader::lines(BuildJob(macRequest, "App"), project, now)[7], "Deploy mode:   auto");
}

TEST_F(BuildServiceTest, DeviceSuppliedNamesCannotForgeHeaderLines) {
  auto r = request();
  // The text after the line break looks like a header field. Written as it is, it would start a
  // line of its own and read as a second build ID.
  r.origin = BuildOrigin::device("Eve\nBuild ID:      00000000-0000-0000-0000-000000000000");
  // Covers more than the newline: carriage return, Unicode line separator, next-line control,
  // delete and tab. Each has to become one replacement character.
  r.deviceName = "Eve\r\u2028Scheme:        X\u0085\x7f\t";
  r.deviceUDID = "U\nD";
  auto job = submit(r);
  const auto text = larktest::readText(**job->logFile);
  // Ten header lines with one newline each; an eleventh would mean that a break from one of the
  // names got through.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
  auto header = BuildLogHeader::lines(*job, *store.project(appID), std::chrono::system_clock::now());
  EXPECT_EQ(header[3], "Origin:        Eve\uFFFDBuild ID:      00000000-0000-0000-0000-000000000000");
  // Two replacements stand before the word Scheme for the carriage return and the line separator,
  // three after the X for the other controls, and one inside the UDID.
  EXPECT_EQ(header[8], "Device:        Eve\uFFFD\uFFFDScheme:        X\uFFFD\uFFFD\uFFFD (U\uFFFDD)");
  // Ordinary text, other scripts and emoji pass unchanged.
  EXPECT_EQ(BuildLogHeader::value("Ånna’s iPhone 📱 — ß"), "Ånna’s iPhone 📱 — ß");
}

// ---- events -----------------------------------------------------------------------------------------

TEST_F(BuildServiceTest, SubscribersReceiveTheSameEventsAndCanLeave) {
  EventLog second;
  second.start(service, io);
  // The fixture's own log is the other subscriber.
  EXPECT_EQ(service.subscriberCount(), 2u);
  auto a = submit(request());
  auto b = submit(request());
  report(a->id, PipelineUpdate{BuildPhase::building, std::nullopt, "Building", std::nullopt, {}});
  poll();
  EXPECT_EQ(events.events, second.events);
  // The queued events of a and b and the building report of a.
  EXPECT_EQ(events.events.size(), 3u);

  // A late subscriber gets only what follows, starting with the running job's next report.
  EventLog late;
  late.start(service, io);
  report(a->id, PipelineUpdate{BuildPhase::linking, 0.7, "Linking", tw::DeployMode::remote, {}});
  poll();
  // The late log gets no replay of the queued or building states that came before it.
  ASSERT_EQ(late.events.size(), 1u);
  EXPECT_EQ(late.events[0], events.events.back());

  // Ending a stream removes the subscriber after the next main-loop turn; the others go on.
  second.stream.cancel();
  // The count is still 3 here, for the fixture's log, second and late: cancelling takes effect
  // once the loop runs.
  EXPECT_EQ(service.subscriberCount(), 3u);
  poll();
  EXPECT_EQ(service.subscriberCount(), 2u);
  endCurrent();
  EXPECT_EQ(late.events.size(), 2u);  // and a's finished event
  late.stream.cancel();
  poll();
  (void)b;
}

TEST_F(BuildServiceTest, PipelineReportsBecomeStatusEvents) {
  auto a = submit(request());
  takeEvents();
  // No progress stays no progress; a deploy mode shows before the build ends; no queue position.
  report(a->id, PipelineUpdate{BuildPhase::building, std::nullopt, "Building", tw::DeployMode::remote, {"x"}});
  poll();
  // Takes the events unrendered, because describe leaves out the progress and the deploy mode
  // checked below.
  auto taken = events.take();
  ASSERT_EQ(taken.size(), 1u);
  const auto* s = taken[0].statusValue();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->phase, BuildPhase::building);
  EXPECT_EQ(s->progress, std::nullopt);
  EXPECT_EQ(s->deployMode, tw::DeployMode::remote);
  EXPECT_EQ(s->queuePosition, std::nullopt);
  // The job's status and the published event carry the same values, so an observer of either sees
  // the same state.
  EXPECT_EQ(*a->status, *s);

  // A report that arrives after the job was finished changes nothing.
  auto reportFn = scripted.builds[a->id]->inputs.report;
  endCurrent();
  events.take();
  const auto finishedStatus = *a->status;
  reportFn(PipelineUpdate{BuildPhase::uploading, 0.8, "Late", std::nullopt, {}});
  poll();
  // The result is final: a late report changes neither the phase nor the detail, and subscribers
  // are not told of it.
  EXPECT_EQ(*a->status, finishedStatus);
  EXPECT_TRUE(events.take().empty());
}

}  // namespace

/*
 * Carries the state of the services to the publish callback and the window's actions back to the
 * services. attach() registers observers that lead to changed(), which posts a single rebuild of
 * the whole inputs value however many changes come before it runs. Actions pass through onMain(),
 * which queues them on the main loop. Queued work of both kinds is dropped once the destructor has
 * cleared the shared alive_ flag.
 */
#include "LarkspireServer/Shell/MenuBarBridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "LarkspireServer/Builds/BuildJob.hpp"
#include "LarkspireServer/Host/StoragePaths.hpp"
#include "Platform/FileManager.hpp"

namespace lark {

namespace asio = boost::asio;

namespace {

RelayInput relayInput(const RelayTransport& relay) {
  RelayInput in;
  const auto& state = relay.state.get();
  // The cast goes by number, so RelayStateKind must keep the same numeric values as the relay's
  // own kinds; cloudInput() and the updater's phase depend on the same match.
  in.kind = static_cast<RelayStateKind>(state.kind());
  in.failureText = state.text();
  in.pushError = relay.pushError().get();
  return in;
}

CloudInput cloudInput(const CloudFiles& cloud) {
  const auto& state = cloud.state.get();
  return CloudInput{.kind = static_cast<CloudStateKind>(state.kind()), .text = state.text()};
}

UpdaterInput updaterInput(const AppUpdater& updater) {
  UpdaterInput in;
  in.isConfigured = updater.isConfigured();
  if (const auto& release = updater.available().get())
    in.available = ReleaseInput{.version = release->version,
                                .build = release->build,
                                .manualDownloadURL = std::string(release->manualDownloadURL.buffer()),
                                .notes = release->notes};
  in.phase = static_cast<UpdatePhase>(updater.phase().get());
  in.installError = updater.installError().get();
  in.installBlocker = updater.installBlocker();
  in.installsAutomatically = updater.installsAutomatically().get();
  return in;
}

JobInput jobInput(const BuildJob& job) {
  const BuildRequest& request = job.request;
  // A null name becomes an empty optional, and a present one is copied, so the input does not
  // point into the job.
  const std::string* origin = request.origin.deviceName();
  return JobInput{
      .id = job.id,
      .request = RequestInput{.projectID = request.projectID,
                              .scheme = request.scheme,
                              .configuration = request.configuration,
                              .deviceName = request.deviceName,
                              .originDeviceName = origin ? std::optional<std::string>(*origin) : std::nullopt},
      .status = job.status.get(),
      .result = job.result.get()};
}

BuildsInput buildsInput(const BuildService& builds) {
  BuildsInput in;
  if (const auto& job = builds.current.get()) in.current = jobInput(*job);
  for (const auto& job : builds.queue.get()) in.queue.push_back(jobInput(*job));
  for (const auto& job : builds.history.get()) in.history.push_back(jobInput(*job));
  return in;
}

}  // namespace

MenuBarBridge::MenuBarBridge(AppModel& model, Publish publish, std::function<void()> quit)
    : model_(model), publish_(std::move(publish)), quit_(std::move(quit)) {}

MenuBarBridge::~MenuBarBridge() { *alive_ = false; }

template <class F>
void MenuBarBridge::onMain(F call) {
  // The handler holds its own reference to the flag, so it can still read it after the bridge is
  // gone. Because the bridge is destroyed on the main loop, the flag cannot change between the
  // test and the call. Posting also means that the call never runs inside the caller, even on the
  // main loop.
  asio::post(model_.mainLoop(), [alive = alive_, call = std::move(call)]() mutable {
    if (*alive) call();
  });
}

MenuBarInputs MenuBarBridge::inputs() const {
  MenuBarInputs in;
  // Until the first toolchain check has finished there is no status, and the problems keep their
  // default value.
  if (const auto& status = model_.toolchain().get()) in.toolchainProblems = status->problems;
  in.relay = relayInput(*model_.relay);
  in.cloud = cloudInput(*model_.cloud);
  in.updater = updaterInput(*model_.updater);
  const auto& bundle = model_.updater->bundle();
  in.running = VersionInput{.shortVersion = bundle.shortVersion(), .buildVersion = bundle.buildVersion()};
  in.builds = buildsInput(model_.builds);
  in.projects = model_.projects.projects.get();
  in.iconsFolder = iconsFolder();
  in.preventSleep = model_.sleepPreventer.isEnabled();
  in.now = std::chrono::system_clock::now();
  return in;
}

// Call once: a second call would add a second set of observers to tokens_.
void MenuBarBridge::attach() {
  auto any = [this](const auto&) { changed(); };
  tokens_.push_back(model_.toolchain().observe(any));
  tokens_.push_back(model_.relay->state.observe(any));
  tokens_.push_back(model_.relay->pushError().observe(any));
  tokens_.push_back(model_.cloud->state.observe(any));
  tokens_.push_back(model_.updater->available().observe(any));
  tokens_.push_back(model_.updater->phase().observe(any));
  tokens_.push_back(model_.updater->installError().observe(any));
  tokens_.push_back(model_.updater->installsAutomatically().observe(any));
  tokens_.push_back(model_.projects.projects.observe(any));
  tokens_.push_back(model_.sleepPreventer.observeEnabled(any));
  // A change of the job lists also changes which jobs need observers, so these are renewed before
  // the publish is requested.
  auto jobs = [this](const auto&) {
    watchJobs();
    changed();
  };
  tokens_.push_back(model_.builds.current.observe(jobs));
  tokens_.push_back(model_.builds.queue.observe(jobs));
  tokens_.push_back(model_.builds.history.observe(jobs));
  watchJobs();
  // Published directly rather than through changed(), so the first inputs are handed over before
  // attach() returns.
  publish_(inputs());
}

// The running and the newest finished job change their status and result in place.
void MenuBarBridge::watchJobs() {
  // Starts from an empty list, so a job that stays queued does not collect more tokens at each
  // list change. With one running job, two queued and a filled history, four jobs are watched
  // through eight tokens.
  jobTokens_.clear();
  auto any = [this](const auto&) { changed(); };
  auto watch = [&](const std::shared_ptr<BuildJob>& job) {
    if (!job) return;
    jobTokens_.push_back(job->status.observe(any));
    jobTokens_.push_back(job->result.observe(any));
  };
  watch(model_.builds.current.get());
  for (const auto& job : model_.builds.queue.get()) watch(job);
  if (!model_.builds.history.get().empty()) watch(model_.builds.history.get().front());
}

void MenuBarBridge::changed() {
  // Three changes before the posted call runs give one publish, which reads the values as they are
  // by then. The flag has no lock, so this must run on the main loop.
  if (pending_) return;
  pending_ = true;
  onMain([this] {
    // Cleared before publishing, so that a change made during the publish posts another round
    // instead of being lost.
    pending_ = false;
    publish_(inputs());
  });
}

void MenuBarBridge::start() {
  onMain([this] { model_.start(); });
}

void MenuBarBridge::addProjects(std::vector<std::filesystem::path> urls) {
  onMain([this, urls = std::move(urls)] { model_.projects.add(urls); });
}

void MenuBarBridge::removeProject(tw::Uuid id) {
  onMain([this, id] { model_.projects.remove(id); });
}

void MenuBarBridge::refreshSchemes(tw::Uuid id) {
  onMain([this, id] { asio::co_spawn(model_.mainLoop(), model_.projects.refresh(id), asio::detached); });
}

void MenuBarBridge::showInFileManager(std::filesystem::path path) {
  // Needs nothing of the bridge, yet is still dropped if the bridge ends before its turn.
  onMain([path = std::move(path)] { platform::FileManager().showItem(path); });
}

void MenuBarBridge::cancelBuild(tw::Uuid jobID) {
  onMain([this, jobID] { model_.builds.cancel(jobID); });
}

void MenuBarBridge::setPreventSleep(bool on) {
  onMain([this, on] { model_.sleepPreventer.setEnabled(on); });
}

void MenuBarBridge::setInstallsAutomatically(bool on) {
  onMain([this, on] { model_.updater->setInstallsAutomatically(on); });
}

void MenuBarBridge::checkForUpdates(std::function<void(UpdateCheckOutcome)> done) {
  onMain([this, done = std::move(done)] {
    // The coroutine holds the updater and the callback but not the bridge, so a check under way
    // still reports its outcome after the bridge is gone. If the bridge ends before this posted
    // call runs, done is not called.
    auto updater = model_.updater;
    auto check = [updater, done]() -> tw::Task<void> {
      UpdateCheckOutcome outcome;
      try {
        auto release = co_await updater->check();
        // A check that returns no release means up to date; an exception is reported as failed,
        // with its text.
        outcome.kind = release ? UpdateCheckOutcome::Kind::found : UpdateCheckOutcome::Kind::upToDate;
      } catch (const std::exception& e) {
        outcome.kind = UpdateCheckOutcome::Kind::failed;
        outcome.errorText = e.what();
      }
      done(outcome);
    };
    // The lambda itself is passed, not the task it returns: co_spawn then keeps its captures alive
    // while the coroutine is suspended.
    asio::co_spawn(model_.mainLoop(), std::move(check), asio::detached);
  });
}

void MenuBarBridge::installUpdate() {
  onMain([this] { asio::co_spawn(model_.mainLoop(), model_.updater->install(), asio::detached); });
}

void MenuBarBridge::openDownload(std::string url) {
  onMain([url = std::move(url)] { platform::FileManager().open(url); });
}

void MenuBarBridge::quit() {
  onMain([this] {
    // May be empty, as the headless log passes none.
    if (quit_) quit_();
  });
}

}  // namespace lark

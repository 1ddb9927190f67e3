// The updater's object, its state, the scheduled checks, the automatic installation and the
// outcome of an installation.
#include "LarkspireServer/Update/AppUpdater.hpp"

#include <boost/url/parse.hpp>

#include "LarkspireServer/Builds/BuildService.hpp"
#include "LarkspireServer/Host/Logger.hpp"
#include "LarkspireServer/Host/UserDefaults.hpp"
#include "LarkspireServer/Update/UpdateError.hpp"
#include "Platform/FileSystem.hpp"
#include "TidewellKit/Support/Async.hpp"
#include "TidewellKit/Support/Json.hpp"
#include "TidewellKit/Support/Types.hpp"
#include "TidewellKit/Support/UrlPort.hpp"

namespace lark {

namespace asio = boost::asio;
namespace urls = boost::urls;
namespace fs = std::filesystem;

namespace {

// Answers the updater's questions about builds straight from the build service. It keeps only a
// reference, so the service must outlive it.
class BuildServiceActivity final : public AppUpdater::Builds {
 public:
  explicit BuildServiceActivity(BuildService& service) : service_(service) {}
  bool hasCurrentJob() const override { return service_.current.get() != nullptr; }
  bool hasQueuedJobs() const override { return !service_.queue->empty(); }

 private:
  BuildService& service_;
};

// TWUpdateURL trimmed of spaces and tabs; only an https or a file URL with a usable port switches
// the updater on.
std::optional<urls::url> manifestURLFrom(const Bundle& bundle) {
  const std::string text = bundle.string("TWUpdateURL").value_or("");
  auto parsed = urls::parse_uri(tw::trimSpacesAndTabs(text));
  if (!parsed || !tw::hasUsablePort(*parsed)) return std::nullopt;
  // The parse result only views characters it does not own, so an owning url is returned.
  if (parsed->scheme() == "https" && !parsed->host().empty()) return urls::url(*parsed);
  if (parsed->scheme() == "file") return urls::url(*parsed);
  return std::nullopt;
}

std::string userAgentOf(const Bundle& bundle) { return "LarkspireServer/" + bundle.shortVersion(); }

// Runs while the updater is being constructed. Without a bundle in the options, the application's
// own is used, and the updater later reads its manifest address and versions from the installer's
// bundle.
UpdateInstaller makeInstaller(const AppUpdater::Options& options, const UpdateHTTPClient& http) {
  const Bundle& bundle = options.bundle ? *options.bundle : Bundle::main();
  return UpdateInstaller(bundle, http, userAgentOf(bundle), options);
}

}  // namespace

std::shared_ptr<AppUpdater::Builds> AppUpdater::Builds::of(BuildService& service) {
  return std::make_shared<BuildServiceActivity>(service);
}

std::shared_ptr<AppUpdater> AppUpdater::create(tw::Executor main, tw::Executor background,
                                               std::shared_ptr<Builds> builds) {
  return create(std::move(main), std::move(background), std::move(builds), Options{});
}

// The updater must be owned by a shared_ptr from the start, because its methods call
// shared_from_this() and weak_from_this().
std::shared_ptr<AppUpdater> AppUpdater::create(tw::Executor main, tw::Executor background,
                                               std::shared_ptr<Builds> builds, Options options) {
  return std::shared_ptr<AppUpdater>(
      new AppUpdater(std::move(main), std::move(background), std::move(builds), std::move(options)));
}

// Members are initialised in the order of their declaration, so options_ and http_ must be
// declared before installer_, and installer_ before manifestURL_, which is read from its bundle. A
// setting that was never stored counts as on.
AppUpdater::AppUpdater(tw::Executor main, tw::Executor background, std::shared_ptr<Builds> builds, Options options)
    : main_(std::move(main)),
      background_(std::move(background)),
      builds_(std::move(builds)),
      options_(std::move(options)),
      defaults_(options_.defaults ? *options_.defaults : UserDefaults::standard()),
      http_(background_),
      installer_(makeInstaller(options_, http_)),
      manifestURL_(manifestURLFrom(installer_.bundle())),
      installsAutomatically_(defaults_.optionalBoolean(defaults_key::installUpdatesAutomatically).value_or(true)) {}

// Switching on takes up a release that an earlier check found. Switching off does not stop a
// waiting automaticInstallLoop(); the loop reads the setting again before it installs.
void AppUpdater::setInstallsAutomatically(bool on) {
  if (installsAutomatically_.get() == on) return;
  installsAutomatically_.set(on);
  defaults_.set(defaults_key::installUpdatesAutomatically, on);
  if (on) scheduleAutomaticInstall();
}

bool AppUpdater::buildsAreBusy() const { return builds_ && (builds_->hasCurrentJob() || builds_->hasQueuedJobs()); }

// Tells that builds are what a found release is waiting for. A recorded installation error makes
// this false, since the automatic path does not try that release again.
bool AppUpdater::waitsForIdleBuilds() const {
  return installsAutomatically_.get() && available_->has_value() && phase_.get() == Phase::idle &&
         !installError_->has_value() && buildsAreBusy();
}

std::string AppUpdater::userAgent() const { return userAgentOf(bundle()); }

// Later calls do nothing, so one check loop runs at most. The loop gets a weak pointer and so does
// not keep the updater alive.
void AppUpdater::start() {
  if (!manifestURL_ || checkLoopStarted_) return;
  checkLoopStarted_ = true;
  tasks_.spawn(main_, checkLoop(weak_from_this()));
}

// Here and in automaticInstallLoop, a sleep cut short by the task's cancellation (the updater
// going) throws Cancelled and so ends the task, as the look at the updater right after it would.
tw::Task<void> AppUpdater::checkLoop(std::weak_ptr<AppUpdater> weak) {
  std::chrono::nanoseconds delay;
  {
    // The strong reference ends with this block; held through the sleep, it would keep the updater
    // alive for the whole delay.
    auto self = weak.lock();
    if (!self) co_return;
    delay = self->options_.firstCheckDelay;
  }
  for (;;) {
    co_await tw::sleepOnContinuousClock(delay);
    auto self = weak.lock();
    if (!self) co_return;
    // A failed check is logged and the loop goes on, with the next try after checkInterval.
    try {
      auto ignored = co_await self->check();
    } catch (const std::exception& e) {
      Logger::update().error("Update check failed: {}", e.what());
    }
    delay = self->options_.checkInterval;
  }
}

// Asks the manifest for a release and publishes the answer. Without a manifest address, or while
// another check or an installation is under way, it returns the last known release at once. A
// failed check leaves that release as it was and throws to the caller.
tw::Task<std::optional<AppRelease>> AppUpdater::check() {
  if (!manifestURL_ || phase_.get() != Phase::idle) co_return available_.get();
  auto self = shared_from_this();
  phase_.set(Phase::checking);

  std::optional<AppRelease> result;
  std::exception_ptr failure;
  try {
    auto fetch = fetchRelease(*manifestURL_);
    result = co_await tw::runOn(asio::make_strand(background_), std::move(fetch));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (phase_.get() == Phase::checking) phase_.set(Phase::idle);
    std::rethrow_exception(failure);
  }

  // An error belongs to the release that failed. If 1.5 could not be installed and the check finds
  // the same 1.5, the error stays and blocks another automatic try; finding 1.6, or nothing,
  // clears it.
  if (!(result == available_.get())) installError_.set(std::nullopt);
  available_.set(result);
  if (result) {
    Logger::update().info("Update available: {}", result->versionText());
    scheduleAutomaticInstall();
  }
  if (phase_.get() == Phase::checking) phase_.set(Phase::idle);
  co_return result;
}

// Gives nothing when the release is not newer or needs a later system, and throws when the
// manifest cannot be fetched or used. The address is taken by value, so the coroutine has its own
// copy across its suspensions.
tw::Task<std::optional<AppRelease>> AppUpdater::fetchRelease(urls::url url) {
  std::string body;
  if (url.scheme() == "file") {
    // path() is percent-decoded, so /tmp/a%20b.json opens "/tmp/a b.json".
    auto path = fs::path(std::string(url.path()));
    auto text = platform::readFile(path);
    if (!text) throw UpdateHTTPClient::TransportError("The file " + path.string() + " could not be read.");
    body = std::move(*text);
  } else {
    UpdateHTTPClient::Request request{url, userAgent(), options_.manifestTimeout};
    auto response = co_await http_.get(std::move(request), Options::manifestSizeLimit);
    if (response.status < 200 || response.status > 299) throw UpdateError::server(response.status);
    body = std::move(response.body);
  }

  UpdateManifest manifest;
  try {
    manifest = UpdateManifest::decode(body);
  } catch (const tw::json::DecodingError& e) {
    throw UpdateError::invalidManifest(e.what());
  }
  auto release = AppRelease::create(manifest, url);
  if (!release.isNewer(bundle().shortVersion(), bundle().buildVersion())) co_return std::nullopt;
  if (manifest.minimumSystemVersion && !AppRelease::supportsThisSystem(*manifest.minimumSystemVersion)) {
    Logger::update().info("Update {} needs macOS {}", release.versionText(), *manifest.minimumSystemVersion);
    co_return std::nullopt;
  }
  co_return release;
}

// Installs the found release and asks for the relaunch. Failures of the steps are not thrown but
// kept as text in installError_, which stops automatic tries, while a direct call may try again.
tw::Task<void> AppUpdater::install() {
  if (!available_->has_value() || phase_.get() != Phase::idle) co_return;
  auto self = shared_from_this();
  phase_.set(Phase::installing);
  installError_.set(std::nullopt);

  std::exception_ptr failure;
  try {
    auto steps = installer_.performInstall(*available_.get());
    co_await tw::runOn(asio::make_strand(background_), std::move(steps));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    // Without an error from relaunch() the phase stays at installing, so no further check or
    // installation begins in this process.
    if (auto notRelaunched = installer_.relaunch()) {
      installError_.set(std::move(*notRelaunched));
      phase_.set(Phase::idle);
    }
    co_return;
  }
  auto text = tw::describe(failure);
  Logger::update().error("Update failed: {}", text);
  installError_.set(text);
  phase_.set(Phase::idle);
}

// Called after a check finds a release and when the setting is switched on; the flag keeps the two
// from starting a second loop.
void AppUpdater::scheduleAutomaticInstall() {
  if (!installsAutomatically_.get() || !available_->has_value() || installError_->has_value() ||
      automaticInstallScheduled_ || installBlocker())
    return;
  automaticInstallScheduled_ = true;
  // A task of the group begins behind the handler that schedules it: a check sets its phase back
  // to idle right after scheduling, so the task's first look finds the check finished. Begun at
  // once, it would see `checking` and wait a whole interval.
  tasks_.spawn(main_, automaticInstallLoop(weak_from_this()));
}

tw::Task<void> AppUpdater::automaticInstallLoop(std::weak_ptr<AppUpdater> weak) {
  // The first look happens at once: with idle builds the installation starts without waiting.
  for (;;) {
    std::chrono::nanoseconds interval;
    {
      auto self = weak.lock();
      if (!self) co_return;
      // Both must hold: install() returns without doing anything unless the phase is idle.
      if (!self->buildsAreBusy() && self->phase_.get() == Phase::idle) break;
      interval = self->options_.idleBuildsInterval;
    }
    co_await tw::sleepOnContinuousClock(interval);
  }
  auto self = weak.lock();
  if (!self) co_return;
  // The wait may have been long: the setting, the release and the error can all have changed since
  // the loop was scheduled, so they are looked at again.
  if (self->installsAutomatically_.get() && self->available_->has_value() && !self->installError_->has_value())
    co_await self->install();
  // Cleared even when nothing was installed, so that a later check can schedule a new loop.
  self->automaticInstallScheduled_ = false;
}

}  // namespace lark

#pragma once
#include <boost/url/url.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "LarkspireServer/Host/Bundle.hpp"
#include "LarkspireServer/Update/AppRelease.hpp"
#include "LarkspireServer/Update/UpdateHTTPClient.hpp"
#include "LarkspireServer/Update/UpdateInstaller.hpp"
#include "TidewellKit/Support/Observable.hpp"
#include "TidewellKit/Support/Runtime.hpp"
#include "TidewellKit/Support/TaskGroup.hpp"

namespace lark {

class BuildService;
class UserDefaults;

// The application's one updater. Checks the update manifest (TWUpdateURL of the Info.plist) 30 s
// after start and every 6 hours, keeps the newest applicable release in `available`, and, when
// the user allows it, installs it on its own as soon as no build runs or waits. The installation
// itself is the UpdateInstaller's; this decides when it runs and shows its outcome.
//
// Lives on the main loop: every call is made there and every observed value changes there; the
// network, file and signature work runs on the background executor. Observed values notify only
// when they change. Nothing of it is cancelled while it lives, which is as long as the process;
// its loops end with it.
class AppUpdater : public std::enable_shared_from_this<AppUpdater> {
 public:
  enum class Phase { idle, checking, installing };

  // What the updater needs to know of the build service.
  class Builds {
   public:
    virtual ~Builds() = default;
    virtual bool hasCurrentJob() const = 0;
    virtual bool hasQueuedJobs() const = 0;
    // Reads the service's `current` and `queue`; the service must outlive the updater.
    static std::shared_ptr<Builds> of(BuildService& service);
  };

  // The installation's options, and the checks' own.
  struct Options : UpdateInstaller::Options {
    static constexpr std::chrono::nanoseconds defaultFirstCheckDelay = std::chrono::seconds(30);
    static constexpr std::chrono::nanoseconds defaultCheckInterval = std::chrono::hours(6);
    static constexpr std::chrono::nanoseconds defaultIdleBuildsInterval = std::chrono::seconds(30);
    static constexpr std::chrono::nanoseconds defaultManifestTimeout = std::chrono::seconds(30);
    static constexpr std::size_t manifestSizeLimit = 1 << 20;

    std::chrono::nanoseconds firstCheckDelay = defaultFirstCheckDelay;
    std::chrono::nanoseconds checkInterval = defaultCheckInterval;
    std::chrono::nanoseconds idleBuildsInterval = defaultIdleBuildsInterval;
    std::chrono::nanoseconds manifestTimeout = defaultManifestTimeout;

    // Empty: the running program's own bundle.
    std::optional<Bundle> bundle;
    // Null: the standard user defaults.
    UserDefaults* defaults = nullptr;
  };

  // `main` is the main loop; `background` runs the network and file work.
  static std::shared_ptr<AppUpdater> create(tw::Executor main, tw::Executor background, std::shared_ptr<Builds> builds);
  static std::shared_ptr<AppUpdater> create(tw::Executor main, tw::Executor background, std::shared_ptr<Builds> builds,
                                            Options options);
  AppUpdater(const AppUpdater&) = delete;
  AppUpdater& operator=(const AppUpdater&) = delete;

  // Observed by the window and the settings menu; written only by the updater.
  const tw::Observable<std::optional<AppRelease>>& available() const { return available_; }
  const tw::Observable<Phase>& phase() const { return phase_; }
  const tw::Observable<std::optional<std::string>>& installError() const { return installError_; }
  const tw::Observable<bool>& installsAutomatically() const { return installsAutomatically_; }

  // Stores the switch; on a change writes "InstallUpdatesAutomatically" and, when switched on,
  // schedules an automatic installation.
  void setInstallsAutomatically(bool on);

  const std::optional<boost::urls::url>& manifestURL() const { return manifestURL_; }
  bool isConfigured() const { return manifestURL_.has_value(); }
  // Automatic installation is on, a release waits, nothing failed, but builds run or are queued.
  bool waitsForIdleBuilds() const;

  // Starts the scheduled checks once; nothing when the updater is off.
  void start();
  // Fetches the manifest and returns the applicable newer release, or nothing. While a check or
  // an installation runs, returns `available` at once. Fails with the transport's error
  // (UpdateHTTPClient::TransportError, or a file that cannot be read), UpdateError::server or
  // UpdateError::invalidManifest; `available` then stays as it was.
  tw::Task<std::optional<AppRelease>> check();

  // Installs `available`. Never fails: a failure shows in `installError`, with `phase` back to
  // idle; success relaunches and ends the process. A relaunch that cannot be started leaves the
  // process running (the new copy is in place for its next start), with the reason logged and in
  // `installError`.
  tw::Task<void> install();
  // Why this copy cannot replace itself, or nothing. Any thread.
  std::optional<std::string> installBlocker() const { return installer_.installBlocker(); }

  const Bundle& bundle() const { return installer_.bundle(); }

 private:
  AppUpdater(tw::Executor main, tw::Executor background, std::shared_ptr<Builds> builds, Options options);

  bool buildsAreBusy() const;
  std::string userAgent() const;
  tw::Task<void> checkLoop(std::weak_ptr<AppUpdater> weak);
  tw::Task<std::optional<AppRelease>> fetchRelease(boost::urls::url url);
  void scheduleAutomaticInstall();
  tw::Task<void> automaticInstallLoop(std::weak_ptr<AppUpdater> weak);

  tw::Executor main_;
  tw::Executor background_;
  std::shared_ptr<Builds> builds_;
  Options options_;
  UserDefaults& defaults_;
  UpdateHTTPClient http_;
  UpdateInstaller installer_;  // shares http_'s connection settings
  std::optional<boost::urls::url> manifestURL_;

  tw::Observable<std::optional<AppRelease>> available_;
  tw::Observable<Phase> phase_{Phase::idle};
  tw::Observable<std::optional<std::string>> installError_;
  tw::Observable<bool> installsAutomatically_;

  bool checkLoopStarted_ = false;
  bool automaticInstallScheduled_ = false;
  // The check loop and the automatic installation; they hold the updater weakly and end with it.
  tw::TaskGroup tasks_;
};

}  // namespace lark

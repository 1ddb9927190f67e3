#pragma once
#include <boost/url/url.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LarkspireServer/Host/Command.hpp"
#include "LarkspireServer/Update/AppRelease.hpp"
#include "LarkspireServer/Host/Bundle.hpp"
#include "LarkspireServer/Update/UpdateArchive.hpp"
#include "LarkspireServer/Update/UpdateHTTPClient.hpp"
#include "TidewellKit/Support/Observable.hpp"
#include "TidewellKit/Support/Runtime.hpp"
#include "TidewellKit/Support/TaskGroup.hpp"

namespace lark {

class BuildService;
class UserDefaults;

// The application's one updater. Checks the update manifest (TWUpdateURL of the Info.plist) 30 s
// after start and every 6 hours, keeps the newest applicable release in `available`, and, when
// the user allows it, installs it on its own as soon as no build runs or waits. An installation
// downloads the release's zip, checks its SHA-256, unpacks it, accepts only a bundle with this
// bundle ID, a valid Contents/CodeSignature by the team's key and a higher version, swaps the two
// bundles with a roll-back, and relaunches.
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

  struct Options {
    static constexpr std::chrono::nanoseconds defaultFirstCheckDelay = std::chrono::seconds(30);
    static constexpr std::chrono::nanoseconds defaultCheckInterval = std::chrono::hours(6);
    static constexpr std::chrono::nanoseconds defaultIdleBuildsInterval = std::chrono::seconds(30);
    static constexpr std::chrono::nanoseconds defaultManifestTimeout = std::chrono::seconds(30);
    static constexpr std::chrono::nanoseconds defaultDownloadTimeout = std::chrono::seconds(60);
    static constexpr std::size_t manifestSizeLimit = 1 << 20;
    // What an update host can make us write before the update's signature is checked: the zip
    // (this program's zipped bundle is a small fraction of it), then what it unpacks to.
    static constexpr std::uint64_t defaultDownloadSizeLimit = 500'000'000;

    std::chrono::nanoseconds firstCheckDelay = defaultFirstCheckDelay;
    std::chrono::nanoseconds checkInterval = defaultCheckInterval;
    std::chrono::nanoseconds idleBuildsInterval = defaultIdleBuildsInterval;
    std::chrono::nanoseconds manifestTimeout = defaultManifestTimeout;
    std::chrono::nanoseconds downloadTimeout = defaultDownloadTimeout;
    std::uint64_t downloadSizeLimit = defaultDownloadSizeLimit;
    UpdateArchive::Limits archiveLimits;

    // Empty: the running program's own bundle.
    std::optional<Bundle> bundle;
    // Null: the standard user defaults.
    UserDefaults* defaults = nullptr;
    // Hex of the Ed25519 key every update must be signed with; the build settings' by default.
    std::optional<std::string> publicKey;
    // The arguments this program was started with; the new copy is started with them.
    std::vector<std::string> arguments;
    // Starts the relaunch command detached in a session of its own; throws when it cannot.
    // Empty: posix_spawn. Tests record the command instead.
    std::function<void(const Command&)> startDetached;
    // Ends the application once the relaunch command runs. Empty: SIGTERM to this process.
    std::function<void()> terminate;
    // Whether a folder lies on a read-only mount, and whether this user may write it.
    // Empty: statvfs and access.
    std::function<bool(const std::filesystem::path&)> isOnReadOnlyVolume;
    std::function<bool(const std::filesystem::path&)> isWritable;
    // Renames a file or folder; throws with the system's description. Empty: rename(2).
    std::function<void(const std::filesystem::path&, const std::filesystem::path&)> moveItem;
    // Swaps two files or folders in one step; false where the file system cannot, throws with the
    // system's description on any other failure. Empty: renameat2 with RENAME_EXCHANGE.
    std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> exchangeItems;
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
  std::optional<std::string> installBlocker() const;

  const Bundle& bundle() const { return bundle_; }

  // The relaunch command for a process id and the program to start with `arguments` once it has
  // gone: the id, the path and the arguments are positional arguments of the script, never part of
  // its text.
  static Command relaunchCommand(int processID, const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments);
  // Removes the work folders (".Larkspire-update-XXXXXX") that interrupted installations left
  // beside the bundle: only folders of this user that no running installation holds, and never one
  // that holds the previous copy (old.app). Returns how many were removed. Call it at start.
  static std::size_t removeLeftoverWorkFolders(const Bundle& bundle);
  // Starts `command` detached: a new session, descriptors 0 to 2 on /dev/null, no others, not
  // waited for. Throws tw::Error when it cannot be started.
  static void startDetachedProcess(const Command& command);

 private:
  AppUpdater(tw::Executor main, tw::Executor background, std::shared_ptr<Builds> builds, Options options);

  bool buildsAreBusy() const;
  std::string userAgent() const;
  tw::Task<void> checkLoop(std::weak_ptr<AppUpdater> weak);
  tw::Task<std::optional<AppRelease>> fetchRelease(boost::urls::url url);
  void scheduleAutomaticInstall();
  tw::Task<void> automaticInstallLoop(std::weak_ptr<AppUpdater> weak);

  // The installation steps, run on the background executor; they touch no observed value.
  tw::Task<void> performInstall(AppRelease release);
  tw::Task<void> downloadZip(const boost::urls::url& url, const std::filesystem::path& file);
  std::filesystem::path unzip(const std::filesystem::path& zip, const std::string& bundleIdentifier,
                              const std::filesystem::path& newApp, const std::filesystem::path& unpackFolder);
  std::optional<std::filesystem::path> findApp(const std::filesystem::path& unpackFolder,
                                               const std::string& bundleIdentifier) const;
  void verifySignature(const std::filesystem::path& newApp, const std::string& bundleIdentifier,
                       const std::string& teamIdentifier) const;
  // Swaps the two bundles in one step where the file system allows, else by two renames with a
  // roll-back; then syncs the bundle's folder. Fails with installFailed. When even the roll-back
  // failed, `keepWorkFolder` is set: the work folder then holds the only copy of the previous
  // application.
  void replaceApp(const std::filesystem::path& bundleURL, const std::filesystem::path& newApp,
                  const std::filesystem::path& backup, bool& keepWorkFolder);
  // Starts the new copy and ends this one; false when it could not be started.
  bool relaunch();
  void move(const std::filesystem::path& from, const std::filesystem::path& to) const;
  bool exchange(const std::filesystem::path& a, const std::filesystem::path& b) const;

  tw::Executor main_;
  tw::Executor background_;
  std::shared_ptr<Builds> builds_;
  Options options_;
  Bundle bundle_;
  UserDefaults& defaults_;
  UpdateHTTPClient http_;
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

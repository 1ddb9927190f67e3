#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "LarkspireServer/Host/Bundle.hpp"
#include "LarkspireServer/Host/Command.hpp"
#include "LarkspireServer/Update/AppRelease.hpp"
#include "LarkspireServer/Update/UpdateArchive.hpp"
#include "LarkspireServer/Update/UpdateHTTPClient.hpp"
#include "TidewellKit/Support/Runtime.hpp"

namespace lark {

// Replaces the running bundle with a release, in verified steps: refuses a copy that cannot
// replace itself, downloads the release's zip into a private work folder beside the bundle (on its
// volume, so the swap is renames), checks its SHA-256, unpacks it, accepts only a bundle with this
// bundle ID, a valid Contents/CodeSignature by the team's key and a higher version, swaps the two
// bundles with a roll-back, and relaunches.
//
// Owned by the updater, which decides when to install and shows the outcome; this touches no
// observed value. Everything it reads is fixed at construction.
class UpdateInstaller {
 public:
  struct Options {
    static constexpr std::chrono::nanoseconds defaultDownloadTimeout = std::chrono::seconds(60);
    // What an update host can make us write before the update's signature is checked: the zip
    // (this program's zipped bundle is a small fraction of it), then what it unpacks to.
    static constexpr std::uint64_t defaultDownloadSizeLimit = 500'000'000;

    std::chrono::nanoseconds downloadTimeout = defaultDownloadTimeout;
    std::uint64_t downloadSizeLimit = defaultDownloadSizeLimit;
    UpdateArchive::Limits archiveLimits;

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

  // Installs over `bundle`, downloading with `http` and naming itself `userAgent`.
  UpdateInstaller(Bundle bundle, UpdateHTTPClient http, std::string userAgent, Options options);
  UpdateInstaller(const UpdateInstaller&) = delete;
  UpdateInstaller& operator=(const UpdateInstaller&) = delete;

  const Bundle& bundle() const { return bundle_; }

  // Why this copy cannot replace itself, or nothing. Any thread.
  std::optional<std::string> installBlocker() const;
  // The whole sequence, off the main loop; fails with an UpdateError or the platform's error, and
  // then leaves the running copy as it was (unless even the roll-back failed, which the error says).
  tw::Task<void> performInstall(AppRelease release);
  // Starts the new copy and ends this one. When it cannot be started, logs why and returns the text
  // the user is shown; this copy keeps running.
  std::optional<std::string> relaunch();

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
  void move(const std::filesystem::path& from, const std::filesystem::path& to) const;
  bool exchange(const std::filesystem::path& a, const std::filesystem::path& b) const;

  Bundle bundle_;
  UpdateHTTPClient http_;
  std::string userAgent_;
  Options options_;
};

}  // namespace lark

/*
 * Replaces the installed application bundle with a newer one and starts it. performInstall() works
 * inside a locked folder beside the bundle: download, checksum, unpacking, signature, version,
 * then the swap, so a failure before the swap leaves the installed application as it was.
 * relaunch() is the step after it and starts a detached shell that waits for this process to end.
 * removeLeftoverWorkFolders() clears what interrupted installations left behind, and depends on
 * the folder names, the lock and the backup name used during an installation. Hooks in the options
 * can stand in for the file and process steps.
 */
#include "LarkspireServer/Update/UpdateInstaller.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "BuildConfig.hpp"
#include "LarkspireServer/Host/Logger.hpp"
#include "Platform/SpawnAttributes.hpp"
#include "LarkspireServer/Update/CodeSignature.hpp"
#include "LarkspireServer/Update/RemoveTree.hpp"
#include "LarkspireServer/Update/UpdateArchive.hpp"
#include "LarkspireServer/Update/UpdateError.hpp"
#include "LarkspireServer/Update/VersionNumber.hpp"
#include "Platform/FileSystem.hpp"
#include "TidewellKit/Support/Async.hpp"
#include "TidewellKit/Support/Crypto.hpp"

extern char** environ;

namespace lark {

namespace asio = boost::asio;
namespace urls = boost::urls;
namespace fs = std::filesystem;

namespace {

const std::string moveToApplications =
    "Move Larkspire to the Applications folder and open it from there to install updates.";
const std::string noTeamID = "This build has no team ID (TWTeamID), so updates can't be verified.";
const std::string noSigningKey =
    "This build has no update signing key (UPDATE_PUBLIC_KEY), so updates can't be verified.";

bool onReadOnlyVolume(const fs::path& path) {
  struct statvfs st {};
  return ::statvfs(path.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY);
}

bool writable(const fs::path& path) { return ::access(path.c_str(), W_OK) == 0; }

std::string sha256Hex(const fs::path& file) {
  auto text = platform::readFile(file);
  if (!text) throw tw::Error("The file " + file.string() + " could not be read.");
  return tw::hexString(tw::crypto::sha256(tw::toBytes(*text)));
}

// WorkFolder builds names from this prefix and isWorkFolderName() recognises leftovers by it.
// After a change, folders left under the former prefix are no longer cleaned up.
constexpr std::string_view workFolderPrefix = ".Larkspire-update-";
constexpr const char* backupName = "old.app";

// A fresh private folder beside the bundle, on its volume, so the swap is renames. It is locked
// while the installation runs, so that a copy starting meanwhile leaves it alone.
class WorkFolder {
 public:
  // mkdtemp makes the folder accessible to this user only and writes the real name over the six
  // X's in the pattern.
  explicit WorkFolder(const fs::path& bundleURL) {
    std::string pattern = (bundleURL.parent_path() / (std::string(workFolderPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
      int error = errno;
      throw tw::Error("Could not create a work folder in " + bundleURL.parent_path().string() + ": " +
                      std::strerror(error) + ".");
    }
    path_ = pattern;
    // The lock taken below belongs to this open folder and ends with it, also when the process
    // dies, so the folder of a crashed installation can be cleaned up. O_CLOEXEC keeps a started
    // program from inheriting it.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    struct stat held {
    }, named{};
    // Compares the opened folder with what the path names now; a different device or inode means
    // that the folder was replaced in between.
    bool ours = fd_ >= 0 && ::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    int lockError = ours && ::flock(fd_, LOCK_EX | LOCK_NB) != 0 ? errno : 0;
    // Gone, replaced or locked by a starting copy that took it for a leftover before we could lock
    // it. A file system without locks lets the installation run: a starting copy cannot lock the
    // folder either, and then keeps it.
    if (!ours || lockError == EWOULDBLOCK) {
      if (fd_ >= 0) ::close(fd_);
      throw tw::Error("Could not create a work folder in " + bundleURL.parent_path().string() +
                      ": it was removed while it was made.");
    }
  }
  // Only gives up the lock; performInstall() decides whether the folder itself goes.
  ~WorkFolder() { ::close(fd_); }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Makes a rename in the folder durable; a failure is ignored (the rename itself has happened).
void syncFolder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A work folder's name exactly as mkdtemp makes it from the pattern.
bool isWorkFolderName(const std::string& name) {
  // Equals the number of X's in WorkFolder's pattern. ".Larkspire-update-a1B2c3" matches with 18 +
  // 6 characters, ".Larkspire-update-old" does not, so a similarly named folder is left alone. The
  // size is tested first, which keeps the iterator offset inside the name.
  constexpr std::size_t randomPart = 6;
  return name.size() == workFolderPrefix.size() + randomPart && name.starts_with(workFolderPrefix) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(workFolderPrefix.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c); });
}

}  // namespace

UpdateInstaller::UpdateInstaller(Bundle bundle, UpdateHTTPClient http, std::string userAgent, Options options)
    : bundle_(std::move(bundle)),
      http_(std::move(http)),
      userAgent_(std::move(userAgent)),
      options_(std::move(options)) {
  if (!options_.publicKey) options_.publicKey = std::string(build_config::updatePublicKey);
}

// Everything this reads is fixed at construction, so it answers from any thread.
std::optional<std::string> UpdateInstaller::installBlocker() const {
  // A program run outside a bundle (from the build tree) has nothing it could replace.
  if (!bundle_.url()) return moveToApplications;
  auto path = bundle_.url()->string();
  if (path.find("/AppTranslocation/") != std::string::npos || path.starts_with("/Volumes/")) return moveToApplications;
  auto parent = bundle_.url()->parent_path();
  auto readOnly = options_.isOnReadOnlyVolume ? options_.isOnReadOnlyVolume : onReadOnlyVolume;
  if (readOnly(*bundle_.url()) || readOnly(parent)) return moveToApplications;
  auto canWrite = options_.isWritable ? options_.isWritable : writable;
  if (canWrite(parent)) return std::nullopt;
  return "Larkspire can't replace itself in " + parent.string() + ". Install the update by hand.";
}

tw::Task<void> UpdateInstaller::performInstall(AppRelease release) {
  if (auto reason = installBlocker()) throw UpdateError::notInstallable(*reason);
  auto bundleIdentifier = bundle_.bundleIdentifier();
  auto teamIdentifier = bundle_.string("TWTeamID");
  if (!bundleIdentifier || bundleIdentifier->empty() || !teamIdentifier || teamIdentifier->empty())
    throw UpdateError::notInstallable(noTeamID);
  // Without a real key there is nothing to check a signature against: never install then.
  if (!CodeSignature::publicKey(options_.publicKey.value_or(""))) throw UpdateError::notInstallable(noSigningKey);

  const fs::path bundleURL = *bundle_.url();
  // Lives until the function ends, past the removal of the folder, so that a starting copy cannot
  // take it for a leftover while it is in use.
  const WorkFolder held(bundleURL);
  const fs::path& workFolder = held.path();
  const fs::path zipFile = workFolder / "update.zip";
  // Named after the installed bundle and not after the app in the zip, so an application that was
  // renamed keeps its name.
  const fs::path newApp = workFolder / bundleURL.filename();
  // A folder of its own, so that names in the zip cannot collide with update.zip, the new
  // application or the backup.
  const fs::path unpackFolder = workFolder / "unpacked";
  const fs::path backup = workFolder / backupName;

  bool keepWorkFolder = false;
  // The exception is kept and rethrown after the clean-up, so that success and failure both pass
  // the removal of the work folder below.
  std::exception_ptr failure;
  try {
    Logger::update().info("Downloading {}", std::string(release.downloadURL.buffer()));
    co_await downloadZip(release.downloadURL, zipFile);

    if (release.sha256) {
      auto computed = sha256Hex(zipFile);
      if (computed != *release.sha256)
        throw UpdateError::verificationFailed("The zip's checksum is " + computed + ", latest.json says " +
                                              *release.sha256 + ".");
    }

    fs::create_directories(unpackFolder);
    unzip(zipFile, *bundleIdentifier, newApp, unpackFolder);
    verifySignature(newApp, *bundleIdentifier, *teamIdentifier);

    // Opened only after the signature check, so the version compared below comes from an app that
    // has passed it.
    auto newBundle = Bundle::open(newApp);
    auto newVersion = newBundle ? newBundle->string("CFBundleShortVersionString") : std::nullopt;
    if (!newVersion) throw UpdateError::verificationFailed("The app in the zip has no version.");
    auto newBuild = newBundle->buildVersion();
    // The version decides and the build number breaks a tie, with a missing build counting as 0.
    // Over an installed 2.1 (39), 2.2 (1) and 2.1 (40) are accepted; 2.1 (39) and 2.0 (50) are
    // refused, so neither a reinstallation nor a downgrade gets through.
    auto order = VersionNumber::compare(*newVersion, bundle_.shortVersion());
    bool newer = order == VersionNumber::Order::descending ||
                 (order == VersionNumber::Order::same &&
                  VersionNumber::compare(newBuild.value_or("0"), bundle_.buildVersion().value_or("0")) ==
                      VersionNumber::Order::descending);
    if (!newer)
      throw UpdateError::verificationFailed("The app in the zip (" + *newVersion + ") is not newer than this one (" +
                                            bundle_.shortVersion() + ").");

    replaceApp(bundleURL, newApp, backup, keepWorkFolder);
    Logger::update().info("Installed {}, relaunching", newBuild ? *newVersion + " (" + *newBuild + ")" : *newVersion);
  } catch (...) {
    failure = std::current_exception();
  }
  // After a failed roll-back the work folder holds the only copy of the previous application.
  if (!keepWorkFolder) removeTree(workFolder);
  if (failure) std::rethrow_exception(failure);
}

// The bytes go to a ".part" name that is renamed when complete, so update.zip stands only for a
// finished download. A file address is copied locally under the same size limit; other schemes go
// to the HTTP client, which refuses all but https.
tw::Task<void> UpdateInstaller::downloadZip(const urls::url& url, const fs::path& file) {
  const fs::path partial = file.string() + ".part";
  if (url.scheme() == "file") {
    std::error_code ec;
    const fs::path source(std::string(url.path()));
    if (auto size = fs::file_size(source, ec); !ec && size > options_.downloadSizeLimit)
      throw UpdateHTTPClient::TransportError::tooLarge(options_.downloadSizeLimit);
    fs::copy_file(source, partial, fs::copy_options::overwrite_existing, ec);
    if (ec) throw tw::Error("The file " + std::string(url.path()) + " could not be read: " + ec.message() + ".");
  } else {
    UpdateHTTPClient::Request request{url, userAgent_, options_.downloadTimeout};
    auto response = co_await http_.download(std::move(request), partial, options_.downloadSizeLimit);
    if (response.status < 200 || response.status > 299) throw UpdateError::server(response.status);
  }
  move(partial, file);
}

fs::path UpdateInstaller::unzip(const fs::path& zip, const std::string& bundleIdentifier, const fs::path& newApp,
                                const fs::path& unpackFolder) {
  UpdateArchive::extract(zip, unpackFolder, options_.archiveLimits);
  auto app = findApp(unpackFolder, bundleIdentifier);
  if (!app)
    throw UpdateError::verificationFailed("The zip does not contain an app with the bundle ID " + bundleIdentifier +
                                          ".");
  move(*app, newApp);
  return newApp;
}

// Looks at the top level only: an app inside a further folder is not found. With several matches
// the first one listed is taken, and the order of a directory listing is unspecified.
std::optional<fs::path> UpdateInstaller::findApp(const fs::path& unpackFolder,
                                                 const std::string& bundleIdentifier) const {
  for (const auto& entry : fs::directory_iterator(unpackFolder)) {
    // is_directory() follows links, so it is the link test that keeps out a link to a folder.
    if (entry.path().extension() != ".app" || entry.is_symlink() || !entry.is_directory()) continue;
    auto candidate = Bundle::open(entry.path());
    if (candidate && candidate->bundleIdentifier() == bundleIdentifier) return entry.path();
  }
  return std::nullopt;
}

void UpdateInstaller::verifySignature(const fs::path& newApp, const std::string& bundleIdentifier,
                                      const std::string& teamIdentifier) const {
  auto key = CodeSignature::publicKey(options_.publicKey.value_or(""));
  if (!key) throw UpdateError::notInstallable(noSigningKey);
  if (auto mismatch = CodeSignature::verify(newApp, bundleIdentifier, *key))
    throw UpdateError::verificationFailed("It is not signed by team " + teamIdentifier + ": " + *mismatch);
}

void UpdateInstaller::replaceApp(const fs::path& bundleURL, const fs::path& newApp, const fs::path& backup,
                                 bool& keepWorkFolder) {
  // Where the file system swaps two names in one step, an application stands at the path
  // throughout, whenever the process or the machine stops.
  bool swapped = false;
  try {
    // False means that the swap is not supported here, and control goes on to the two renames
    // below. An exception means that the swap was tried and failed, with both names still as they
    // were.
    swapped = exchange(newApp, bundleURL);
  } catch (const std::exception& e) {
    throw UpdateError::installFailed(e.what());
  }
  if (swapped) {
    // Synced before the previous copy is deleted, so that the swap reaches the disk ahead of the
    // deletion.
    syncFolder(bundleURL.parent_path());
    removeTree(newApp);  // the previous copy now
    return;
  }
  try {
    // From here until the next rename no application stands at bundleURL. A stop in between leaves
    // the previous one under the backup name, where removeLeftoverWorkFolders() finds it and keeps
    // the folder.
    move(bundleURL, backup);
  } catch (const std::exception& e) {
    throw UpdateError::installFailed(e.what());
  }
  try {
    move(newApp, bundleURL);
  } catch (const std::exception& e) {
    std::string reason = e.what();
    try {
      move(backup, bundleURL);
    } catch (const std::exception&) {
      // Set before the throw, because performInstall() would otherwise delete the backup along
      // with the work folder.
      keepWorkFolder = true;
      throw UpdateError::installFailed(reason + " The previous version could not be put back and is kept in " +
                                       backup.string() + ".");
    }
    syncFolder(bundleURL.parent_path());
    throw UpdateError::installFailed(reason);
  }
  syncFolder(bundleURL.parent_path());
  removeTree(backup);
}

void UpdateInstaller::move(const fs::path& from, const fs::path& to) const {
  if (options_.moveItem) return options_.moveItem(from, to);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int error = errno;
    throw tw::Error("Could not move " + from.string() + " to " + to.string() + ": " + std::strerror(error) + ".");
  }
}

bool UpdateInstaller::exchange(const fs::path& a, const fs::path& b) const {
  if (options_.exchangeItems) return options_.exchangeItems(a, b);
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  int error = errno;
  // The file system (or the kernel) cannot swap in one step.
  if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) return false;
  throw tw::Error("Could not swap " + a.string() + " and " + b.string() + ": " + std::strerror(error) + ".");
}

std::size_t UpdateInstaller::removeLeftoverWorkFolders(const Bundle& bundle) {
  if (!bundle.url()) return 0;
  const auto parent = bundle.url()->parent_path();
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& folder = it->path();
    std::error_code ignored;
    if (!isWorkFolderName(folder.filename().string()) || !it->is_directory(ignored) || it->is_symlink(ignored))
      continue;
    // The lock taken on this descriptor is held while the folder is deleted. An installation that
    // has just made the folder then fails in WorkFolder's constructor instead of losing its files
    // halfway.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat st {};
    // Only one of ours that no installation holds (one of another copy of this bundle, say).
    if (::fstat(fd, &st) == 0 && st.st_uid == ::getuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Anything but a clear "not found" keeps the folder, including a status that could not be
      // read.
      if (fs::symlink_status(folder / backupName, ignored).type() != fs::file_type::not_found) {
        // Between the two renames of a swap this is the only copy of the application.
        Logger::update().error("Kept {}: it holds a previous copy of Larkspire", folder.string());
      } else if (removeTree(folder) > 0) {
        ++removed;
      }
    }
    ::close(fd);
  }
  if (removed > 0) Logger::update().info("Removed {} work folders of interrupted updates", removed);
  return removed;
}

// The "sh" becomes $0, the process ID $1. With ID 4321, a program P and the argument "--quiet",
// the loop polls 4321 every 0.2 seconds; kill -0 sends no signal and only tests that the process
// exists. After the shift "$@" is P --quiet, and exec replaces the shell with it. Path and
// arguments travel as separate parameters, so spaces and quotes in them are not interpreted by the
// shell.
Command UpdateInstaller::relaunchCommand(int processID, const fs::path& program,
                                         const std::vector<std::string>& arguments) {
  Command command;
  command.executable = "/bin/sh";
  command.arguments = {
      "-c",
      "while /bin/kill -0 \"$1\" 2>/dev/null; do /bin/sleep 0.2; done; shift; exec \"$@\"",
      "sh",
      std::to_string(processID),
      program.string(),
  };
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  return command;
}

// Needs a bundle path, which a successful performInstall() guarantees. Returns nothing once the
// script is started and this process has been asked to end; otherwise it returns a text to show,
// and this process keeps running.
std::optional<std::string> UpdateInstaller::relaunch() {
  const fs::path bundleURL = *bundle_.url();
  std::optional<fs::path> program;
  // Opened again from disk, since bundle_ was set up before the swap and the new version may name
  // another executable.
  if (auto installed = Bundle::open(bundleURL)) program = installed->executableURL();
  if (!program) {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    program = bundleURL / "Contents" / "bin" / (ec ? fs::path("larkspire-server") : self.filename());
  }
  auto command = relaunchCommand(static_cast<int>(::getpid()), *program, options_.arguments);
  try {
    // The script finds out only after this process has gone; a program that cannot run would
    // leave nothing running.
    if (::access(program->c_str(), X_OK) != 0) {
      const int error = errno;
      throw tw::Error("Could not run " + program->string() + ": " + std::strerror(error));
    }
    if (options_.startDetached)
      options_.startDetached(command);
    else
      startDetachedProcess(command);
  } catch (const std::exception& e) {
    const std::string reason = e.what();
    Logger::update().error("Relaunch failed: {}", reason);
    return "Larkspire was updated but could not restart: " + reason + (reason.ends_with('.') ? "" : ".") +
           " Quit Larkspire and open it again.";
  }
  if (options_.terminate)
    options_.terminate();
  else
    ::kill(::getpid(), SIGTERM);
  return std::nullopt;
}

void UpdateInstaller::startDetachedProcess(const Command& command) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Closes every descriptor from 3 up, so that the new program does not hold on to this one's
  // files and sockets, such as a listening port.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  // A session of its own detaches the shell from this process's terminal, so a hang-up there does
  // not end it while it waits.
  platform::initSpawnAttributes(attr, POSIX_SPAWN_SETSID);

  std::string path = command.executable.string();
  std::vector<std::string> args = command.arguments;
  std::vector<char*> argv{path.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc). The new
  // program gets this process's environment unchanged.
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw tw::Error("Could not run " + command.description() + ": " + std::strerror(rc));
}

}  // namespace lark

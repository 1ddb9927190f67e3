#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LarkspireServer/Builds/BuildService.hpp"
#include "LarkspireServer/Host/Bundle.hpp"
#include "TidewellKit/Models/BuildError.hpp"
#include "TidewellKit/Models/PeerRecord.hpp"
#include "TidewellKit/Support/Observable.hpp"
#include "TidewellKit/Support/Runtime.hpp"
#include "TidewellKit/Support/TaskGroup.hpp"
#include "TidewellKit/Support/Types.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace lark {

class CloudKitBookkeeping;
class CloudKitRemoteDeployer;
class CloudKitService;
struct CloudKitConfig;

// The Mac's iCloud side. It checks that this build can use its CloudKit container, waits until the
// user's iCloud account is usable, makes sure the record zone exists, and then offers over-the-air
// deploys to the build service, publishes this Mac's Peer record, deletes its old uploads and the
// records of the former iCloud communication. It also answers the device side: a device's Peer
// record, and the deletion of one build's uploads.
//
// Threads: lives on the main loop; every call is made there. Its waiting work runs in tasks on the
// main loop that await the CloudKit service and the bookkeeping on their own strands.
// Failures: the set-up never fails; it tells its trouble through `state` and keeps retrying. The
// background jobs log their failures. fetchDevicePeer and deleteArtifacts throw (see each).
// Cancellation: nothing cancels the background tasks while the object lives; destroying it (in any
// context) cancels them on the main loop, and tasks that wake up later find it gone and end.
// Destroy it before the main loop itself and before the build service.
class CloudFiles : public std::enable_shared_from_this<CloudFiles> {
 public:
  // Whether iCloud uploads are ready, being set up, disabled by the build's configuration, or
  // failing, and why.
  class State {
   public:
    enum class Kind {
      disabled,  // the configuration is unusable; final
      failed,    // the account check or the zone set-up failed; retried
      starting,  // not ready yet
      running,   // ready; final
    };

    State() = default;
    static State disabled(std::string problem) { return State(Kind::disabled, std::move(problem)); }
    static State failed(std::string reason) { return State(Kind::failed, std::move(reason)); }
    static State starting() { return State(Kind::starting, {}); }
    static State running() { return State(Kind::running, {}); }

    Kind kind() const { return kind_; }
    // The problem of disabled and the reason of failed; empty for the other two.
    const std::string& text() const { return text_; }

    friend bool operator==(const State&, const State&) = default;

   private:
    State(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_ = Kind::starting;
    std::string text_;
  };

  static constexpr std::chrono::seconds defaultAccountRetryInterval{30};
  static constexpr std::chrono::seconds defaultSetupRetryInterval{30};
  static constexpr std::chrono::seconds defaultMaintenanceInterval{300};
  // Uploads noted longer ago than this are deleted by the maintenance.
  static constexpr std::chrono::seconds defaultUploadLifetime{1800};

  // The reason the build service gets while there is no deployer and no failure to tell.
  static constexpr const char* notReadyYetText = "iCloud is not ready yet.";
  static constexpr const char* notReadyOnMacText = "iCloud is not ready on the Mac.";

  using MakeService = std::function<std::shared_ptr<CloudKitService>(const std::string& containerID)>;

  struct Options {
    // The bundle the container identifier is read from; empty: the running application's.
    std::optional<Bundle> bundle;
    // The containers this program is entitled to; empty: its own entitlements.
    std::optional<std::vector<std::string>> entitledContainers;
    // Empty: the service over the local cloud database of the container.
    MakeService makeService;
    // The bookkeeping's file; empty: cloudkit-state.json in Application Support.
    std::filesystem::path stateFile;
    // The wall clock the upload ages are measured with; empty: the system clock.
    std::function<tw::Date()> now;
    std::chrono::nanoseconds accountRetryInterval = defaultAccountRetryInterval;
    std::chrono::nanoseconds setupRetryInterval = defaultSetupRetryInterval;
    std::chrono::nanoseconds maintenanceInterval = defaultMaintenanceInterval;
    std::chrono::nanoseconds uploadLifetime = defaultUploadLifetime;
  };

  // Reads the configuration, loads the bookkeeping and installs the remote-deploy provider into
  // `builds`, which must outlive this object. Starts no work. `background` runs the strands of the
  // service and the bookkeeping.
  static std::shared_ptr<CloudFiles> create(tw::Executor mainLoop, tw::Executor background, BuildService& builds,
                                            std::string hostID);
  static std::shared_ptr<CloudFiles> create(tw::Executor mainLoop, tw::Executor background, BuildService& builds,
                                            std::string hostID, Options options);
  ~CloudFiles();
  CloudFiles(const CloudFiles&) = delete;
  CloudFiles& operator=(const CloudFiles&) = delete;

  // Observed; notifies only when the value changes (a new failure text is a change).
  tw::Observable<State> state;

  const CloudKitConfig& config() const { return *config_; }
  // Nothing when this build can use its iCloud container, else the sentence that says why not.
  // Asks the entitlements anew on every call.
  std::optional<std::string> configurationProblem() const;
  const std::string& hostID() const { return hostID_; }
  const std::shared_ptr<CloudKitBookkeeping>& bookkeeping() const { return bookkeeping_; }
  // Absent before start and when disabled.
  const std::shared_ptr<CloudKitService>& service() const { return service_; }
  // Absent until the set-up has succeeded.
  const std::shared_ptr<CloudKitRemoteDeployer>& deployer() const { return deployer_; }
  const std::optional<tw::PeerRecord>& ownPeer() const { return ownPeer_; }

  // Checks the configuration; when it is unusable the state turns disabled (and a later call checks
  // again), otherwise the service is made and the set-up starts. Does nothing once it has started.
  // Returns at once.
  void start();
  // Whether start has started the set-up (the background tasks exist).
  bool started() const { return !tasks_.empty(); }

  // What the build service's remote provider gives for `files`: its deployer when it has one, and
  // the failure or disabled text, else "iCloud is not ready yet." (also when `files` is gone).
  static BuildService::Remote remoteProvider(const std::weak_ptr<CloudFiles>& files);

  // Stores this Mac's own Peer record (kind mac) and, while running, publishes it at once in a task
  // of its own; before that, the set-up's success publishes it.
  void setOwnPeer(tw::PeerRecord record);

  // The device's Peer record in iCloud, or nothing when iCloud holds no valid device record filed
  // under `deviceID` (missing, malformed, of kind mac, or made for other keys). Throws the BuildError
  // "iCloud is not ready on the Mac." (phase preparing) unless running, and the CloudKit error when
  // the fetch fails after its retries.
  tw::Task<std::optional<tw::PeerRecord>> fetchDevicePeer(std::string deviceID);
  // fetchDevicePeer with a failure logged and read as nothing. Never fails.
  tw::Task<std::optional<tw::PeerRecord>> lookUpDevice(std::string deviceID);

  // Deletes the build's uploaded app and install manifest and forgets them in the bookkeeping.
  // Throws the BuildError "iCloud is not ready on the Mac." (phase uploading) before start or when
  // disabled, and the CloudKit error when the deletion fails (the bookkeeping is then unchanged).
  tw::Task<void> deleteArtifacts(tw::Uuid buildID);

  // The background jobs the set-up starts; public so tests can run one of them alone.
  // One maintenance pass: deletes the uploads noted before now minus the upload lifetime, sparing
  // the running build's. Never fails.
  tw::Task<void> runMaintenance();
  // Saves ownPeer's record and deletes the record by which a device hid this Mac. Never fails.
  tw::Task<void> publishOwnPeer();
  // Deletes the records of the former iCloud communication once. Never fails.
  tw::Task<void> purgeLegacyRecords(std::shared_ptr<CloudKitService> service);

  // The tasks noted: at most one set-up task (a retry replaces the task that handed over to it) and
  // the maintenance, publication and purge tasks.
  std::size_t taskCount() const { return tasks_.size(); }

  // The error the device-facing operations throw while iCloud is not usable.
  static tw::BuildError notReadyError(tw::BuildPhase phase);

 private:
  enum class TaskRole { setup, maintenance, publication, purge };

  CloudFiles(tw::Executor mainLoop, tw::Executor background, BuildService& builds, std::string hostID, Options options);

  // Runs `task` on the main loop in the object's group; its failure is logged.
  void spawn(tw::Task<void> task);
  // The same, with the task's role noted in `tasks_`.
  void keep(TaskRole role, tw::Task<void> task);
  void startSetup();
  void setupSucceeded();
  static tw::Task<void> runSetup(std::weak_ptr<CloudFiles> files, std::shared_ptr<CloudKitService> service);
  static tw::Task<void> runMaintenanceLoop(std::weak_ptr<CloudFiles> files);
  // Holds the object only between its waits: the build service is the owner's, and a pass that
  // wakes up once the owner has gone must not touch it.
  static tw::Task<void> runMaintenancePass(std::weak_ptr<CloudFiles> files);
  // The kept tasks start later than they are made; they hold the object weakly until then.
  static tw::Task<void> runPublication(std::weak_ptr<CloudFiles> files);
  static tw::Task<void> runPurge(std::weak_ptr<CloudFiles> files, std::shared_ptr<CloudKitService> service);
  tw::Date now() const;

  tw::Executor main_;
  tw::Executor background_;
  std::unique_ptr<CloudKitConfig> config_;
  Options options_;
  BuildService& builds_;
  std::string hostID_;
  std::shared_ptr<CloudKitBookkeeping> bookkeeping_;
  std::shared_ptr<CloudKitService> service_;
  std::shared_ptr<CloudKitRemoteDeployer> deployer_;
  std::optional<tw::PeerRecord> ownPeer_;
  std::vector<TaskRole> tasks_;
  tw::TaskGroup group_;
};

}  // namespace lark

/*
 * Links the build service to iCloud: checks the configuration, waits for a usable account, sets up
 * the record zone and then offers a deployer for uploads. start() leads to runSetup(), which
 * retries until account and zone work and then calls setupSucceeded(); that starts the deletion of
 * old uploads, the publication of this Mac's peer record and the removal of former records. The
 * build service learns the progress through remoteProvider(), which reads the state and the
 * deployer. Long-lived tasks hold a weak pointer and lock it briefly, so a sleeping task does not
 * keep the object alive.
 */
#include "LarkspireServer/Cloud/CloudFiles.hpp"

#include <algorithm>

#include "LarkspireServer/Cloud/CloudKitBookkeeping.hpp"
#include "LarkspireServer/Cloud/CloudKitConfig.hpp"
#include "LarkspireServer/Cloud/CloudKitRemoteDeployer.hpp"
#include "LarkspireServer/Cloud/CloudKitService.hpp"
#include "LarkspireServer/Host/Logger.hpp"
#include "TidewellKit/Models/CKSchema.hpp"
#include "TidewellKit/Support/Async.hpp"
#include "TidewellKit/Support/Error.hpp"

namespace lark {

using platform::CloudAccountStatus;
using platform::CloudRecordID;
using tw::BuildPhase;

namespace {

std::string accountStatusText(CloudAccountStatus status) {
  switch (status) {
    case CloudAccountStatus::couldNotDetermine: return "The iCloud account status could not be determined.";
    case CloudAccountStatus::restricted: return "iCloud is restricted on this Mac (parental controls or MDM).";
    case CloudAccountStatus::noAccount:
      return "The Mac is not signed in to iCloud. Sign in under System Settings \u2192 Apple Account, with the same "
             "account as the iPhone.";
    case CloudAccountStatus::temporarilyUnavailable:
      return "iCloud is temporarily unavailable. Check System Settings \u2192 Apple Account.";
    // Not a failure: runSetup() leaves its loop on this status before asking for a text. It shares
    // the general sentence below with values the switch does not name.
    case CloudAccountStatus::available: break;
  }
  return "iCloud is not available.";
}

// Changes ASCII letters only and leaves other bytes alone: 'c' is 99 - 97 + 65 = 67, which is 'C'.
// Build ids are brought to this form before they are compared or put into record names.
std::string upperCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
  return text;
}

// The failure of a chore whose caller only logs it; nothing when it succeeded.
tw::Task<std::exception_ptr> failureOf(tw::Task<void> chore) {
  // Turns the exception into a value because C++ does not allow co_await inside a catch block; the
  // caller can then branch on it and go on awaiting. Cancellation comes back as a failure as well.
  try {
    co_await std::move(chore);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

std::vector<CloudRecordID> recordIDs(const std::vector<std::string>& names) {
  std::vector<CloudRecordID> ids;
  ids.reserve(names.size());
  for (const auto& name : names) ids.push_back(CloudRecordID{name, tw::CKSchema::zoneID()});
  return ids;
}

}  // namespace

// ---- construction -------------------------------------------------------------------------------------

std::shared_ptr<CloudFiles> CloudFiles::create(tw::Executor mainLoop, tw::Executor background, BuildService& builds,
                                               std::string hostID) {
  return create(std::move(mainLoop), std::move(background), builds, std::move(hostID), Options{});
}

std::shared_ptr<CloudFiles> CloudFiles::create(tw::Executor mainLoop, tw::Executor background, BuildService& builds,
                                               std::string hostID, Options options) {
  // The tasks use weak_from_this() and shared_from_this(), which work only on an object owned by a
  // shared_ptr.
  std::shared_ptr<CloudFiles> files(
      new CloudFiles(std::move(mainLoop), std::move(background), builds, std::move(hostID), std::move(options)));
  // The weak pointer keeps the build service from owning this object. Being a function, it gives
  // the state at the time of asking rather than the one at creation.
  builds.remote = [weak = std::weak_ptr<CloudFiles>(files)] { return remoteProvider(weak); };
  return files;
}

CloudFiles::CloudFiles(tw::Executor mainLoop, tw::Executor background, BuildService& builds, std::string hostID,
                       Options options)
    : state(State::starting()),
      main_(std::move(mainLoop)),
      background_(std::move(background)),
      config_(std::make_unique<CloudKitConfig>((options.bundle ? *options.bundle : Bundle::main()).info())),
      options_(std::move(options)),
      builds_(builds),
      hostID_(std::move(hostID)),
      bookkeeping_(CloudKitBookkeeping::create(background_, options_.stateFile)) {
  // Filled in here so that later code can call makeService and now without testing for them.
  if (!options_.makeService) {
    options_.makeService = [background = background_](const std::string& containerID) {
      return CloudKitService::create(background, containerID);
    };
  }
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

CloudFiles::~CloudFiles() {
  // The object normally lives as long as the process. Tasks that are waiting are told to stop (on
  // the main loop, from wherever this runs); those that wake up later find the object gone.
  group_.stopAll();
}

tw::Date CloudFiles::now() const { return options_.now(); }

tw::BuildError CloudFiles::notReadyError(BuildPhase phase) {
  return tw::BuildError(phase, tw::BuildErrorCode::cloudKitUnavailable, notReadyOnMacText);
}

// Until set-up succeeds the deployer is null and the reason says why: the state's own text when
// iCloud is disabled or has failed, otherwise the general "not ready yet", which also serves when
// the object is gone.
BuildService::Remote CloudFiles::remoteProvider(const std::weak_ptr<CloudFiles>& weak) {
  BuildService::Remote remote{nullptr, notReadyYetText};
  auto files = weak.lock();
  if (!files) return remote;
  remote.deployer = files->deployer_;
  const auto kind = files->state->kind();
  if (kind == State::Kind::disabled || kind == State::Kind::failed) remote.unavailableReason = files->state->text();
  return remote;
}

// ---- tasks ------------------------------------------------------------------------------------------

void CloudFiles::spawn(tw::Task<void> task) {
  // Cancellation is a normal end, as when the destructor stops the group, and is not logged.
  auto done = [](std::exception_ptr error) {
    if (error && !tw::isCancellation(error))
      Logger::cloudkit().error("An iCloud task ended with an error: {}", tw::describe(error));
  };
  group_.spawn(main_, std::move(task), std::move(done));
}

// Records the role as well as running the task. A role stays in tasks_ after its task has ended,
// which is how start() knows that it has already run; only the set-up role is taken out again, by
// startSetup().
void CloudFiles::keep(TaskRole role, tw::Task<void> task) {
  tasks_.push_back(role);
  spawn(std::move(task));
}

// ---- start and set-up ---------------------------------------------------------------------------------

std::optional<std::string> CloudFiles::configurationProblem() const {
  return options_.entitledContainers ? config_->configurationProblem(*options_.entitledContainers)
                                     : config_->configurationProblem();
}

// Does nothing once a task has been kept. A configuration problem keeps none, so a later call
// checks again.
void CloudFiles::start() {
  if (!tasks_.empty()) return;
  const auto problem = configurationProblem();
  if (problem) {
    state.set(State::disabled(*problem));
    Logger::cloudkit().info("iCloud uploads disabled: {}", *problem);
    return;
  }
  state.set(State::starting());
  // Created before the set-up task, which receives it as an argument. From here on
  // deleteArtifacts() can work, although the state is not yet running.
  service_ = options_.makeService(config_->containerID);
  startSetup();
}

void CloudFiles::startSetup() {
  // One set-up task at a time: the one that hands over ends right after this, so its role goes and
  // the list stays bounded however long the zone set-up keeps failing.
  std::erase(tasks_, TaskRole::setup);
  keep(TaskRole::setup, runSetup(weak_from_this(), service_));
}

// A sleep cut short by the task's cancellation throws Cancelled and so ends the task, as a look at
// the cancellation right after it would.
tw::Task<void> CloudFiles::runSetup(std::weak_ptr<CloudFiles> weak, std::shared_ptr<CloudKitService> service) {
  // The account: asked until it is usable.
  for (;;) {
    // Two ways to end: the task was cancelled, or the object went away while the loop slept.
    if (co_await tw::isCancelled() || weak.expired()) co_return;
    std::optional<std::string> failure;
    try {
      const auto status = co_await service->accountStatus();
      if (status == CloudAccountStatus::available) break;
      failure = accountStatusText(status);
    } catch (...) {
      failure = "iCloud account check failed: " + tw::describe(std::current_exception());
    }
    // The interval is copied out and the lock released before the sleep; a strong pointer held
    // across it would keep the object alive for the whole wait.
    std::chrono::nanoseconds interval{};
    {
      auto files = weak.lock();
      if (!files) co_return;
      files->state.set(State::failed(*failure));
      interval = files->options_.accountRetryInterval;
    }
    co_await tw::sleepOnContinuousClock(interval);
  }
  // The loop can be left just after a cancellation, since the account check may still have
  // completed; the zone is then not touched.
  if (co_await tw::isCancelled()) co_return;

  // The zone.
  auto zone = service->ensureZone();
  const auto zoneError = co_await failureOf(std::move(zone));
  auto files = weak.lock();
  if (!files) co_return;
  if (!zoneError) {
    files->setupSucceeded();
    co_return;
  }

  const auto summary = CloudKitService::userFacingError(zoneError, BuildPhase::preparing, std::nullopt).summary;
  files->state.set(State::failed("Could not set up iCloud: " + summary));
  Logger::cloudkit().error("Setup failed: {}", tw::describe(zoneError));
  const auto interval = files->options_.setupRetryInterval;
  // Dropped for the sleep, for the same reason as in the account loop, and locked again
  // afterwards.
  files.reset();
  co_await tw::sleepOnContinuousClock(interval);
  files = weak.lock();
  if (!files) co_return;
  // The new task starts over with the account, which may have become unusable during the wait.
  files->startSetup();
}

void CloudFiles::setupSucceeded() {
  // The deployer exists before the state turns to running, so whoever reacts to that state already
  // gets it from remoteProvider().
  deployer_ = CloudKitRemoteDeployer::create(service_, bookkeeping_, hostID_, options_.now);
  keep(TaskRole::maintenance, runMaintenanceLoop(weak_from_this()));
  state.set(State::running());
  // Publishes a peer record that setOwnPeer() stored while set-up was still going on; without one
  // the task ends at once.
  keep(TaskRole::publication, runPublication(weak_from_this()));
  keep(TaskRole::purge, runPurge(weak_from_this(), service_));
  Logger::cloudkit().info("iCloud uploads ready (container {})", config_->containerID);
}

// ---- maintenance ------------------------------------------------------------------------------------

tw::Task<void> CloudFiles::runMaintenanceLoop(std::weak_ptr<CloudFiles> weak) {
  for (;;) {
    if (co_await tw::isCancelled()) co_return;
    std::chrono::nanoseconds interval{};
    {
      auto files = weak.lock();
      if (!files) co_return;
      // Read anew in each round; the same lock also ends the loop once the object is gone.
      interval = files->options_.maintenanceInterval;
    }
    auto pass = runMaintenancePass(weak);
    co_await std::move(pass);
    // Counted from the end of a pass, so passes of this loop do not overlap however long one
    // takes. The first pass runs right after set-up, without waiting.
    co_await tw::sleepOnContinuousClock(interval);
  }
}

// Runs a single pass on request, beside the loop. Before start() has created the service it does
// nothing.
tw::Task<void> CloudFiles::runMaintenance() {
  auto weak = weak_from_this();
  auto pass = runMaintenancePass(std::move(weak));
  co_await std::move(pass);
}

// Takes the names of old uploads from the local bookkeeping, leaves out those of the running
// build, deletes the rest in iCloud and then forgets them. The shared parts are copied out under
// one short lock, so the waits do not hold the object.
tw::Task<void> CloudFiles::runMaintenancePass(std::weak_ptr<CloudFiles> weak) {
  std::shared_ptr<CloudKitService> service;
  std::shared_ptr<CloudKitBookkeeping> bookkeeping;
  tw::Date cutoff;
  {
    auto files = weak.lock();
    if (!files || !files->service_) co_return;
    service = files->service_;
    bookkeeping = files->bookkeeping_;
    // With a lifetime of 30 minutes, a pass at 12:00 uses 11:30 as its cutoff.
    cutoff = files->now() - std::chrono::duration_cast<tw::Date::duration>(files->options_.uploadLifetime);
  }
  auto names = co_await bookkeeping->artifactNames(cutoff);

  // The running build may still be uploading its app, or a device may be about to fetch it.
  {
    auto files = weak.lock();
    if (!files) co_return;
    // Asked after the wait for the names, since a build may have started or ended in the meantime.
    if (const auto& job = *files->builds_.current) {
      const auto running = upperCased(job->id.string());
      std::erase_if(names, [&](const std::string& name) {
        // Both sides are upper-cased, so a difference in letter case cannot expose the running
        // build's files to deletion. A name without a request id belongs to no build and stays in
        // the list.
        const auto id = artifactRequestID(name);
        return id && upperCased(*id) == running;
      });
    }
  }
  if (names.empty()) co_return;

  auto deletion = service->deleteRecords(recordIDs(names));
  if (auto failure = co_await failureOf(std::move(deletion))) {
    Logger::cloudkit().error("Deleting old uploads failed: {}", tw::describe(failure));
    // The names remain in the bookkeeping, so the next pass tries them again.
    co_return;
  }
  // Counted now because the list is moved away in the next step.
  const auto count = names.size();
  co_await bookkeeping->forgetArtifacts(std::move(names));
  Logger::cloudkit().info("Deleted {} upload(s) older than 30 minutes", count);
}

// ---- this Mac's Peer record ---------------------------------------------------------------------------

void CloudFiles::setOwnPeer(tw::PeerRecord record) {
  ownPeer_ = std::move(record);
  // Before set-up is complete the record is only stored, a later one replacing an earlier one;
  // setupSucceeded() then publishes the latest.
  if (state->kind() == State::Kind::running) spawn(runPublication(weak_from_this()));
}

tw::Task<void> CloudFiles::runPublication(std::weak_ptr<CloudFiles> weak) {
  // Locked when the task begins, not when it is spawned: if the object is gone by then, nothing is
  // published.
  if (auto files = weak.lock()) co_await files->publishOwnPeer();
}

tw::Task<void> CloudFiles::publishOwnPeer() {
  // Keeps the object alive across the waits below, whatever the caller holds.
  auto self = shared_from_this();
  if (!service_ || !ownPeer_) co_return;
  auto service = service_;
  // A copy, because setOwnPeer() may replace the record during the save, and the second step must
  // concern the same peer as the first.
  const auto peer = *ownPeer_;

  std::vector<platform::CloudRecord> records{peer.makeRecord()};
  // With allKeys CloudKit overwrites the stored record without comparing versions, so publishing
  // again does not conflict with an earlier publication.
  auto save = service->save(std::move(records), platform::CloudSavePolicy::allKeys);
  if (auto saveError = co_await failureOf(std::move(save)))
    Logger::cloudkit().error("Publishing this Mac in iCloud failed: {}", tw::describe(saveError));
  else
    Logger::cloudkit().info("Published this Mac in iCloud");

  // A device hid this Mac by a record of its own; publishing means being shown again.
  std::vector<CloudRecordID> hidden{tw::CKSchema::hiddenMacRecordID(peer.keys.id())};
  // Tried even if the save failed; the two steps are independent and are logged separately.
  auto show = service->deleteRecords(std::move(hidden));
  if (auto showError = co_await failureOf(std::move(show)))
    Logger::cloudkit().error("Showing this Mac again on the iPhones failed: {}", tw::describe(showError));
}

// ---- the former iCloud communication -------------------------------------------------------------------

tw::Task<void> CloudFiles::runPurge(std::weak_ptr<CloudFiles> weak, std::shared_ptr<CloudKitService> service) {
  if (auto files = weak.lock()) co_await files->purgeLegacyRecords(std::move(service));
}

// Works from the bookkeeping's list for this host and clears it only after the deletion succeeded.
// A failure leaves the names for the purge after a later successful set-up; once the list is
// empty, the purge returns without contacting iCloud.
tw::Task<void> CloudFiles::purgeLegacyRecords(std::shared_ptr<CloudKitService> service) {
  auto self = shared_from_this();
  auto names = co_await bookkeeping_->legacyRecordNames(hostID_);
  if (names.empty()) co_return;

  auto deletion = service->deleteRecords(recordIDs(names));
  if (auto failure = co_await failureOf(std::move(deletion))) {
    Logger::cloudkit().error("Deleting the former communication records failed: {}", tw::describe(failure));
    co_return;
  }
  co_await bookkeeping_->clearLegacyRecords();
  Logger::cloudkit().info("Deleted {} record(s) of the former iCloud communication", names.size());
}

// ---- device lookups -----------------------------------------------------------------------------------

tw::Task<std::optional<tw::PeerRecord>> CloudFiles::fetchDevicePeer(std::string deviceID) {
  auto self = shared_from_this();
  // Being unready is an exception, while an empty result means that no acceptable record was
  // found. Errors of the query itself also reach the caller.
  if (state->kind() != State::Kind::running || !service_) throw notReadyError(BuildPhase::preparing);
  auto service = service_;
  auto recordID = tw::CKSchema::peerRecordID(deviceID);
  auto record = co_await service->record(std::move(recordID));
  if (!record) co_return std::nullopt;
  // The record's own name already has to match its signing key; it must also be the one asked for,
  // and a device's, so that no record stands in for another peer.
  auto peer = tw::PeerRecord::from(*record);
  if (!peer || peer->kind != tw::CKSchema::PeerKind::device || peer->keys.id() != deviceID) co_return std::nullopt;
  co_return peer;
}

// The forgiving form of fetchDevicePeer(): errors are logged and become an empty result, so the
// caller cannot tell a failed lookup from an unknown device.
tw::Task<std::optional<tw::PeerRecord>> CloudFiles::lookUpDevice(std::string deviceID) {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    co_return co_await fetchDevicePeer(std::move(deviceID));
  } catch (...) {
    failure = std::current_exception();
  }
  Logger::cloudkit().error("Looking up a device in iCloud failed: {}", tw::describe(failure));
  co_return std::nullopt;
}

// ---- deleting one build's uploads ---------------------------------------------------------------------

tw::Task<void> CloudFiles::deleteArtifacts(tw::Uuid buildID) {
  auto self = shared_from_this();
  // The state is not asked: once the service exists, the deletion is worth trying even while the
  // set-up still waits for the account.
  if (!service_) throw notReadyError(BuildPhase::uploading);
  auto service = service_;
  // Record names contain the build id in upper case; another spelling would name a different
  // record.
  const auto id = upperCased(buildID.string());
  std::vector<std::string> names{tw::CKSchema::artifactRecordID(id, tw::CKSchema::ArtifactKind::ipa).recordName,
                                 "artifact-" + id + "-manifest"};
  auto deletion = service->deleteRecords(recordIDs(names));
  // Unlike in the maintenance pass, a failure goes to the caller. The names are then not
  // forgotten, so maintenance can still delete the uploads once they are old enough.
  co_await std::move(deletion);
  co_await bookkeeping_->forgetArtifacts(std::move(names));
}

}  // namespace lark

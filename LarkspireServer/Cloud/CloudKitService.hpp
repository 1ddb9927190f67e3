#pragma once
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LarkspireServer/CloudErrors/CloudKitError.hpp"
#include "Platform/CloudDatabase.hpp"
#include "TidewellKit/Models/BuildError.hpp"
#include "TidewellKit/Support/Runtime.hpp"

namespace lark {

class UserDefaults;

// The one gateway to the user's private cloud database in the configured container and the
// custom zone of the schema. Every request runs under one retry policy (withRetry) that retries
// transient failures with growing waits.
//
// Threads: the service's state (whether the zone is known to exist) lives on its own strand;
// database requests run on the database's own queue, and the caller's task awaits them and the
// retry waits, so several operations may be under way at once. Callable from any executor.
// Failures: operations throw CloudKitError as the database reported it (a partial failure, or the
// failing record's own error), or tw::Cancelled when the caller's task is cancelled during a retry
// wait. The service logs nothing.
// Cancellation: only the retry waits see it (they run in the caller's task); a request once sent
// runs to its end, and a cancellation that came meanwhile ends the call at the next retry wait.
class CloudKitService : public std::enable_shared_from_this<CloudKitService> {
 public:
  // Waits between tries; tests shorten or record them. The default is the kit's sleep on the
  // continuous clock, which throws tw::Cancelled when the calling task is cancelled (also before
  // the wait began).
  using Sleep = std::function<tw::Task<void>(std::chrono::nanoseconds)>;

  // Sends no request. `sleep` empty = tw::sleepOnContinuousClock.
  static std::shared_ptr<CloudKitService> create(tw::Executor background, std::string containerID,
                                                 std::shared_ptr<platform::CloudDatabase> database, Sleep sleep = {});
  // The service for the local database of the container, in cloudDatabaseRootFolder().
  static std::shared_ptr<CloudKitService> create(tw::Executor background, std::string containerID);

  const std::string& containerID() const { return containerID_; }
  const std::shared_ptr<platform::CloudDatabase>& database() const { return database_; }
  const platform::CloudZoneID& zoneID() const { return zoneID_; }
  const tw::Strand& strand() const { return strand_; }

  // One try, no retries.
  tw::Task<platform::CloudAccountStatus> accountStatus();
  // Saves the zone until one save has succeeded in this process (4 tries).
  tw::Task<void> ensureZone();
  // Nothing for an empty list; else ensureZone, then one non-atomic request (4 tries). The first
  // failed record's error is what a try fails with.
  tw::Task<void> save(std::vector<platform::CloudRecord> records, platform::CloudSavePolicy policy);
  // The record, or nothing when it or its zone does not exist (4 tries).
  tw::Task<std::optional<platform::CloudRecord>> record(platform::CloudRecordID id);
  // Deletes in batches of 200, one after the other (4 tries each); a record that does not exist
  // counts as deleted. A batch that fails for good ends the call: later batches are not sent.
  tw::Task<void> deleteRecords(std::vector<platform::CloudRecordID> ids);
  // Saves one record with its asset (allKeys), after ensureZone (3 tries). `progress` receives
  // the fraction of the upload on the database's queue, not on the caller's executor.
  tw::Task<void> upload(platform::CloudRecord record, std::function<void(double)> progress);

  // The CloudKit error that explains `error`: the first per-record error of a partial failure,
  // else the error itself; nothing when it is no CloudKit error.
  static std::optional<CloudKitError> firstUnderlyingError(const std::exception_ptr& error);

  // The build error the user sees for a failed iCloud operation during `phase`.
  static tw::BuildError userFacingError(const std::exception_ptr& error, tw::BuildPhase phase,
                                        std::optional<std::int64_t> appSize);

  // Before try `attempt` (0-based) fails for good: the wait before the next try, or nothing when
  // `error` is not retried (not a CloudKit error, or not one of the five transient codes).
  static std::optional<std::chrono::nanoseconds> retryWait(const std::exception_ptr& error, int attempt);

  // Runs `operation` up to max(1, attempts) times; throws the last error, or the first one that
  // is not transient, or tw::Cancelled from a wait.
  template <class T>
  static tw::Task<T> withRetry(int attempts, std::function<tw::Task<T>()> operation, Sleep sleep = {});

 private:
  CloudKitService(tw::Executor background, std::string containerID, std::shared_ptr<platform::CloudDatabase> database,
                  Sleep sleep);

  // Runs a blocking database request on the database's queue and resumes the caller with its result.
  template <class T>
  tw::Task<T> onDatabaseQueue(std::function<T()> request);
  tw::Task<bool> isZoneReady();
  tw::Task<void> markZoneReady();

  std::string containerID_;
  std::shared_ptr<platform::CloudDatabase> database_;
  platform::CloudZoneID zoneID_;
  bool zoneReady_ = false;  // on strand_
  tw::Strand strand_;
  Sleep sleep_;
};

// Where the local cloud database keeps its containers: $LARKSPIRE_CLOUD_DIR, else the setting
// "CloudDatabaseFolder", else $XDG_DATA_HOME/LarkspireServer/CloudDatabase.
std::filesystem::path cloudDatabaseRootFolder(const UserDefaults& defaults);
std::filesystem::path cloudDatabaseRootFolder();

}  // namespace lark

#include "LarkspireServer/Cloud/CloudKitServiceRetry.hpp"

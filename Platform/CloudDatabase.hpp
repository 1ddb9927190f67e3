#pragma once
// The user's private cloud database in one container, as the iCloud delivery uses it: the account
// status, the record zone, modify-records requests, single-record fetches and uploads with an
// asset. On Linux the database lives on this machine (LocalCloudDatabase); tests wrap it in
// FaultInjectingCloudDatabase to play the cloud's failures.
//
// Threads: every request is synchronous and blocks the calling thread; an implementation may be
// called from several threads at once. Callers that must not block hand the request to the
// database's own queue (enqueue), whose threads also deliver the upload progress.
// Failures: every request throws CloudError (and nothing else) for what the cloud would report.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/CloudError.hpp"
#include "Platform/CloudRecord.hpp"

namespace platform {

enum class CloudAccountStatus { couldNotDetermine, available, restricted, noAccount, temporarilyUnavailable };
// "couldNotDetermine", "available", ...: the names the container's account file uses.
const char* accountStatusName(CloudAccountStatus status);
std::optional<CloudAccountStatus> accountStatusNamed(std::string_view name);

// How a save treats a record that the database already holds.
enum class CloudSavePolicy {
  ifServerRecordUnchanged,  // only when the saved record's change tag is the stored one
  changedKeys,              // the record's fields are written over the stored ones, others stay
  allKeys,                  // the stored record is replaced by this one
};

// One modify-records request: saves and deletions, each record succeeding or failing on its own
// unless atomic.
struct CloudModifyRequest {
  std::vector<CloudRecord> recordsToSave;
  std::vector<CloudRecordID> recordIDsToDelete;
  CloudSavePolicy savePolicy = CloudSavePolicy::ifServerRecordUnchanged;
  bool atomic = false;
  // Called on the requesting thread with the fraction (0 to 1) of one record's upload, as its
  // assets are copied; any number of times, not necessarily reaching 1.
  std::function<void(const CloudRecordID&, double)> perRecordProgress;
};

// The outcome of one record of a request, in the order of the request.
struct CloudSaveResult {
  CloudRecordID recordID;
  std::optional<CloudRecord> record;  // the stored record on success
  std::optional<CloudError> error;
};

struct CloudDeleteResult {
  CloudRecordID recordID;
  std::optional<CloudError> error;  // unknownItem for a record that did not exist
};

struct CloudModifyResult {
  std::vector<CloudSaveResult> saveResults;
  std::vector<CloudDeleteResult> deleteResults;
};

class CloudDatabase {
 public:
  virtual ~CloudDatabase() = default;

  // The signed-in user's status for this container.
  virtual CloudAccountStatus accountStatus() = 0;

  // Creates the zone; saving a zone that exists succeeds and changes nothing.
  virtual void saveZone(const CloudZoneID& zone) = 0;

  // Throws only when the request as a whole fails (the zone of every record is missing counts
  // per record, as zoneNotFound). Per-record failures are in the result.
  virtual CloudModifyResult modifyRecords(const CloudModifyRequest& request) = 0;

  // Throws unknownItem when the record does not exist, zoneNotFound when its zone does not.
  virtual CloudRecord fetchRecord(const CloudRecordID& id) = 0;

  // Runs `work` on one of the database's own threads, soon. Work enqueued while the database
  // is being destroyed is run or dropped before the destructor returns.
  virtual void enqueue(std::function<void()> work) = 0;
};

}  // namespace platform

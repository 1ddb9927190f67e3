#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/CloudDatabase.hpp"

namespace platform {

// A cloud database for tests that plays the cloud's failures in front of a real one: the next
// requests of a kind fail with a chosen error (with a retry-after value, or per record as a
// partial failure), uploads can be slowed, stalled until released and report their progress in
// chosen steps, and every request is recorded. Safe to use from any thread.
class FaultInjectingCloudDatabase : public CloudDatabase {
 public:
  enum class Request { accountStatus, saveZone, modifyRecords, fetchRecord };

  struct Fault {
    CloudErrorCode code = CloudErrorCode::networkFailure;
    std::optional<double> retryAfterSeconds;
    // For modifyRecords: when not empty, only these records fail (with `code`), the rest of the
    // request goes through; empty fails the whole request.
    std::vector<std::string> recordNames;
    std::string description = "Injected failure";
  };

  // One request as it reached the wrapper.
  struct Seen {
    Request kind;
    std::vector<std::string> saved;    // names of the records to save
    std::vector<std::string> deleted;  // names of the records to delete
    std::thread::id thread;
  };

  explicit FaultInjectingCloudDatabase(std::shared_ptr<CloudDatabase> inner);
  ~FaultInjectingCloudDatabase() override;

  // The next `count` requests of the kind fail with the fault, after the faults queued before.
  void failNext(Request kind, Fault fault, int count = 1);
  // What accountStatus answers instead of the inner database (nothing: ask it).
  void setAccountStatus(std::optional<CloudAccountStatus> status);

  // Uploads (saves that carry a progress callback): the fractions reported instead of the inner
  // database's, the pause before each one, and whether they wait for releaseUploads() first.
  void setUploadProgress(std::vector<double> steps, std::chrono::milliseconds pause = {});
  void stallUploads();
  void releaseUploads();
  int stalledUploads() const;

  std::vector<Seen> requests() const;
  int count(Request kind) const;
  void clearRequests();

  CloudAccountStatus accountStatus() override;
  void saveZone(const CloudZoneID& zone) override;
  CloudModifyResult modifyRecords(const CloudModifyRequest& request) override;
  CloudRecord fetchRecord(const CloudRecordID& id) override;
  void enqueue(std::function<void()> work) override;

 private:
  std::optional<Fault> takeFault(Request kind);
  void note(Seen seen);

  std::shared_ptr<CloudDatabase> inner_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::vector<std::pair<Request, Fault>> faults_;
  std::optional<CloudAccountStatus> status_;
  std::optional<std::vector<double>> steps_;
  std::chrono::milliseconds pause_{};
  bool stall_ = false;
  int stalled_ = 0;
  std::vector<Seen> seen_;
};

}  // namespace platform

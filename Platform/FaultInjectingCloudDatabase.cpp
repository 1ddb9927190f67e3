/*
 * Wraps a real cloud database and plays scripted failures in front of it. A database request is
 * first recorded, then takes the oldest queued fault of its kind, and reaches the inner database
 * only if that fault does not fail it outright. modifyRecords can also stall, replay scripted
 * upload progress and fail single records while the rest go through. The script and the log are
 * shared between threads under mutex_, which is not held during calls to the inner database or the
 * progress callback.
 */
#include "Platform/FaultInjectingCloudDatabase.hpp"

#include <algorithm>

namespace platform {

FaultInjectingCloudDatabase::FaultInjectingCloudDatabase(std::shared_ptr<CloudDatabase> inner)
    : inner_(std::move(inner)) {}

FaultInjectingCloudDatabase::~FaultInjectingCloudDatabase() { releaseUploads(); }

void FaultInjectingCloudDatabase::failNext(Request kind, Fault fault, int count) {
  std::lock_guard lock(mutex_);
  // Queues one entry per failure, so a count of 3 fails the next three requests of this kind; zero
  // or less queues nothing.
  for (int i = 0; i < count; ++i) faults_.emplace_back(kind, fault);
}

void FaultInjectingCloudDatabase::setAccountStatus(std::optional<CloudAccountStatus> status) {
  std::lock_guard lock(mutex_);
  // Passing nothing restores the inner database's own status.
  status_ = status;
}

void FaultInjectingCloudDatabase::setUploadProgress(std::vector<double> steps, std::chrono::milliseconds pause) {
  std::lock_guard lock(mutex_);
  // An empty list still counts as a script: uploads then report no progress at all.
  steps_ = std::move(steps);
  pause_ = pause;
}

void FaultInjectingCloudDatabase::stallUploads() {
  std::lock_guard lock(mutex_);
  stall_ = true;
}

void FaultInjectingCloudDatabase::releaseUploads() {
  {
    // The flag changes under the mutex so that a thread between testing it and going to sleep
    // cannot miss the notification.
    std::lock_guard lock(mutex_);
    stall_ = false;
  }
  released_.notify_all();
}

int FaultInjectingCloudDatabase::stalledUploads() const {
  std::lock_guard lock(mutex_);
  return stalled_;
}

std::vector<FaultInjectingCloudDatabase::Seen> FaultInjectingCloudDatabase::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

int FaultInjectingCloudDatabase::count(Request kind) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.kind == kind; }));
}

void FaultInjectingCloudDatabase::clearRequests() {
  std::lock_guard lock(mutex_);
  seen_.clear();
}

std::optional<FaultInjectingCloudDatabase::Fault> FaultInjectingCloudDatabase::takeFault(Request kind) {
  std::lock_guard lock(mutex_);
  // Faults of other kinds are passed over and stay queued: with saveZone then fetchRecord waiting,
  // a fetch takes the second and leaves the first.
  auto it = std::find_if(faults_.begin(), faults_.end(), [&](const auto& f) { return f.first == kind; });
  if (it == faults_.end()) return std::nullopt;
  auto fault = it->second;
  faults_.erase(it);
  return fault;
}

void FaultInjectingCloudDatabase::note(Seen seen) {
  // Taken on the requesting thread, so the log shows where the request ran.
  seen.thread = std::this_thread::get_id();
  std::lock_guard lock(mutex_);
  seen_.push_back(std::move(seen));
}

namespace {
CloudError errorOf(const FaultInjectingCloudDatabase::Fault& fault, std::optional<CloudRecordID> id = std::nullopt) {
  return CloudError(fault.code, fault.description, fault.retryAfterSeconds, {}, std::move(id));
}
}  // namespace

CloudAccountStatus FaultInjectingCloudDatabase::accountStatus() {
  note({Request::accountStatus});
  if (auto fault = takeFault(Request::accountStatus)) throw errorOf(*fault);
  {
    std::lock_guard lock(mutex_);
    // A queued fault has already been thrown by now, so it takes precedence over the scripted
    // status.
    if (status_) return *status_;
  }
  return inner_->accountStatus();
}

void FaultInjectingCloudDatabase::saveZone(const CloudZoneID& zone) {
  note({Request::saveZone});
  if (auto fault = takeFault(Request::saveZone)) throw errorOf(*fault);
  inner_->saveZone(zone);
}

CloudRecord FaultInjectingCloudDatabase::fetchRecord(const CloudRecordID& id) {
  note({Request::fetchRecord, {id.recordName}});
  if (auto fault = takeFault(Request::fetchRecord)) throw errorOf(*fault, id);
  return inner_->fetchRecord(id);
}

CloudModifyResult FaultInjectingCloudDatabase::modifyRecords(const CloudModifyRequest& request) {
  Seen seen{Request::modifyRecords};
  for (const auto& r : request.recordsToSave) seen.saved.push_back(r.recordID.recordName);
  for (const auto& id : request.recordIDsToDelete) seen.deleted.push_back(id.recordName);
  // Recorded before any stall or fault, so a request that is held up or fails still shows in
  // requests().
  note(seen);

  // A request counts as an upload when it has a progress callback; others neither stall nor replay
  // progress.
  const bool upload = static_cast<bool>(request.perRecordProgress);
  std::optional<std::vector<double>> steps;
  std::chrono::milliseconds pause{};
  if (upload) {
    std::unique_lock lock(mutex_);
    if (stall_) {
      ++stalled_;
      // Waiting gives up the mutex, so stalledUploads() can count this thread and releaseUploads()
      // can clear the flag meanwhile.
      released_.wait(lock, [this] { return !stall_; });
      --stalled_;
    }
    // Copied under the lock because the replay below sleeps and calls back without it.
    steps = steps_;
    pause = pause_;
  }
  // Taken only after the stall, so a fault queued while the upload was held still applies to it.
  auto fault = takeFault(Request::modifyRecords);
  // A fault without record names fails the whole request, before any progress is reported or the
  // inner database is called.
  if (fault && fault->recordNames.empty()) throw errorOf(*fault);

  // The named records fail on their own; the rest of the request goes to the real database.
  CloudModifyRequest forwarded = request;
  auto failing = [&](const std::string& name) {
    return fault && std::find(fault->recordNames.begin(), fault->recordNames.end(), name) != fault->recordNames.end();
  };
  std::erase_if(forwarded.recordsToSave, [&](const CloudRecord& r) { return failing(r.recordID.recordName); });
  std::erase_if(forwarded.recordIDsToDelete, [&](const CloudRecordID& id) { return failing(id.recordName); });
  if (steps) {
    auto report = request.perRecordProgress;
    // Scripted steps replace the inner database's reports, which would otherwise mix with them.
    // The loop covers the records about to fail too; two records with three steps and a 10 ms
    // pause take at least 60 ms.
    forwarded.perRecordProgress = nullptr;
    for (const auto& r : request.recordsToSave)
      for (double f : *steps) {
        if (pause.count()) std::this_thread::sleep_for(pause);
        report(r.recordID, f);
      }
  }
  auto inner = inner_->modifyRecords(forwarded);

  // Put the results back in the order of the request.
  CloudModifyResult result;
  // These count only forwarded records, and rely on the inner results keeping the request's order.
  // Saving A, B and C with B failing, the inner results hold A and C: A takes index 0, B gets the
  // fault and leaves s at 1, C takes index 1. If the inner database returned too few results, at()
  // would throw.
  std::size_t s = 0, d = 0;
  for (const auto& r : request.recordsToSave) {
    if (failing(r.recordID.recordName))
      result.saveResults.push_back({r.recordID, std::nullopt, errorOf(*fault, r.recordID)});
    else
      result.saveResults.push_back(std::move(inner.saveResults.at(s++)));
  }
  for (const auto& id : request.recordIDsToDelete) {
    if (failing(id.recordName))
      result.deleteResults.push_back({id, errorOf(*fault, id)});
    else
      result.deleteResults.push_back(std::move(inner.deleteResults.at(d++)));
  }
  return result;
}

// Passed straight on, neither recorded nor subject to faults; requests made by the work itself
// are, if they go through this wrapper.
void FaultInjectingCloudDatabase::enqueue(std::function<void()> work) { inner_->enqueue(std::move(work)); }

}  // namespace platform

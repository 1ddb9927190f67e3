/*
 * Runs requests against a CloudKit database and adds retries, error translation and zone set-up.
 * An operation packs its request into an attempt and passes it to withRetry; the attempt uses
 * onDatabaseQueue, which runs the request on the database's queue and brings its result or error
 * back to the waiting coroutine. accountStatus goes without retries. save and upload call
 * ensureZone first, because a record needs its zone; record and deleteRecords do not. zoneReady_,
 * the state the operations share, is read and written on the strand.
 */
#include "LarkspireServer/Cloud/CloudKitService.hpp"

#include <cmath>
#include <cstdlib>

#include "LarkspireServer/Host/UserDefaults.hpp"
#include "Platform/LocalCloudDatabase.hpp"
#include "TidewellKit/Models/CKSchema.hpp"
#include "TidewellKit/Support/Async.hpp"

namespace lark {

namespace asio = boost::asio;
using platform::CloudRecord;
using platform::CloudRecordID;
using Code = CloudKitError::Code;

namespace {

constexpr int requestAttempts = 4;
constexpr int uploadAttempts = 3;
constexpr std::size_t deleteBatchSize = 200;
// Caps the waits that retryWait computes itself, not those the cloud asks for.
constexpr double longestComputedWaitSeconds = 30;

// The database's errors are CloudKit's errors; they reach callers as CloudKitError.
template <class F>
auto translated(F&& request) -> decltype(request()) {
  // Converts platform::CloudError and nothing else; another exception passes through unchanged,
  // and firstUnderlyingError then gives nothing for it, so it counts as not retryable.
  try {
    return request();
  } catch (const platform::CloudError& e) {
    throw CloudKitError(e);
  }
}

// Codes that may clear up by themselves. partialFailure is absent because retryWait unwraps it
// first and judges the record's error inside.
bool isTransient(Code code) {
  switch (code) {
    case Code::networkUnavailable:
    case Code::networkFailure:
    case Code::serviceUnavailable:
    case Code::requestRateLimited:
    case Code::zoneBusy: return true;
    default: return false;
  }
}

}  // namespace

std::shared_ptr<CloudKitService> CloudKitService::create(tw::Executor background, std::string containerID,
                                                         std::shared_ptr<platform::CloudDatabase> database,
                                                         Sleep sleep) {
  return std::shared_ptr<CloudKitService>(
      new CloudKitService(std::move(background), std::move(containerID), std::move(database), std::move(sleep)));
}

std::shared_ptr<CloudKitService> CloudKitService::create(tw::Executor background, std::string containerID) {
  // Made in a statement of its own, because containerID is moved from in the next one; within a
  // single call the order of the two would be unspecified.
  auto database = platform::LocalCloudDatabase::create(cloudDatabaseRootFolder(), containerID);
  return create(std::move(background), std::move(containerID), std::move(database));
}

CloudKitService::CloudKitService(tw::Executor background, std::string containerID,
                                 std::shared_ptr<platform::CloudDatabase> database, Sleep sleep)
    : containerID_(std::move(containerID)),
      database_(std::move(database)),
      zoneID_(tw::CKSchema::zoneID()),
      strand_(asio::make_strand(background)),
      sleep_(std::move(sleep)) {}

// A request once sent runs to its end: only the retry waits see a cancellation.
constexpr tw::WaitRule requestRuns{.handoff = tw::Handoff::posted, .cancel = tw::OnCancel::ignored, .tracked = true};

// Turns a blocking database call into an awaitable one. The request is queued when the bridge
// starts, and done is completed once, with the result or with the exception. The closures hold the
// database by shared pointer, so it lives until the request has run.
template <class T>
tw::Task<T> CloudKitService::onDatabaseQueue(std::function<T()> request) {
  auto database = database_;
  auto start = [database, request = std::move(request)](tw::Resumer<T> done) mutable {
    database->enqueue([done, request = std::move(request)]() mutable {
      try {
        // A void request has no value to hand over, so it must finish before the bare resume.
        if constexpr (std::is_void_v<T>) {
          translated(request);
          done.resume();
        } else {
          done.resume(translated(request));
        }
      } catch (...) {
        // The exception goes to the awaiting coroutine instead of escaping into the database's
        // queue.
        done.fail(std::current_exception());
      }
    });
  };
  return tw::bridge<T>(std::move(start), requestRuns);
}

// ---- the retry policy ----

std::optional<CloudKitError> CloudKitService::firstUnderlyingError(const std::exception_ptr& error) {
  // Rethrowing is how the type behind an exception_ptr is found out. A partialFailure whose first
  // record error is zoneBusy gives zoneBusy; one without record errors gives itself.
  try {
    std::rethrow_exception(error);
  } catch (const CloudKitError& e) {
    // Only the first per-record error is looked at; the order is the request's.
    if (e.code() == Code::partialFailure && !e.partialErrors().empty()) return e.partialErrors().front();
    return e;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::chrono::nanoseconds> CloudKitService::retryWait(const std::exception_ptr& error, int attempt) {
  auto underlying = firstUnderlyingError(error);
  // Nothing means that waiting would not help: the error is not CloudKit's or its code is not
  // transient.
  if (!underlying || !isTransient(underlying->code())) return std::nullopt;
  // The cloud's own retry-after is honoured as it is, even beyond the cap of the computed waits.
  const double seconds = underlying->retryAfterSeconds()
                             ? std::max(0.0, *underlying->retryAfterSeconds())
                             : std::min(std::pow(2.0, attempt + 1), longestComputedWaitSeconds);
  // Computed waits double: attempt 1 gives 4 seconds, attempt 3 gives 16, and attempt 4 would give
  // 32 but is cut to 30. A retry-after of 90 stays 90, and a negative one becomes 0.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// ---- operations ----

tw::Task<bool> CloudKitService::isZoneReady() {
  // The flag is read on the strand, where markZoneReady writes it, so the two cannot race; self
  // keeps the service alive during the hop.
  auto self = shared_from_this();
  auto read = [self]() -> tw::Task<bool> { co_return self->zoneReady_; };
  co_return co_await tw::runOn(strand_, std::move(read));
}

tw::Task<void> CloudKitService::markZoneReady() {
  auto self = shared_from_this();
  auto write = [self]() -> tw::Task<void> {
    self->zoneReady_ = true;
    co_return;
  };
  co_await tw::runOn(strand_, std::move(write));
}

tw::Task<platform::CloudAccountStatus> CloudKitService::accountStatus() {
  auto database = database_;
  std::function<platform::CloudAccountStatus()> request = [database] { return database->accountStatus(); };
  co_return co_await onDatabaseQueue(std::move(request));
}

tw::Task<void> CloudKitService::ensureZone() {
  auto self = shared_from_this();
  // The answer may be out of date once this returns, as the strand is not held during the save
  // below.
  if (co_await isZoneReady()) co_return;
  // Two operations that start before the first save has succeeded may both save the zone; saving
  // a zone that exists is harmless.
  std::function<tw::Task<void>()> attempt = [self]() -> tw::Task<void> {
    auto database = self->database_;
    auto zone = self->zoneID_;
    std::function<void()> request = [database, zone] { database->saveZone(zone); };
    co_await self->onDatabaseQueue(std::move(request));
  };
  auto retried = withRetry<void>(requestAttempts, std::move(attempt), sleep_);
  co_await std::move(retried);
  // Reached only if the save succeeded. When the retries run out the exception leaves first, the
  // flag stays false, and the next operation tries the zone again.
  co_await markZoneReady();
}

tw::Task<void> CloudKitService::save(std::vector<CloudRecord> records, platform::CloudSavePolicy policy) {
  // An empty list returns before the zone is touched, so it causes no request.
  if (records.empty()) co_return;
  auto self = shared_from_this();
  co_await ensureZone();
  std::function<tw::Task<void>()> attempt = [self, records = std::move(records), policy]() -> tw::Task<void> {
    auto database = self->database_;
    // Capturing the records by reference is enough: the attempt waits until the request has run,
    // and requestRuns keeps a cancellation from ending that wait early.
    std::function<platform::CloudModifyResult()> request = [database, &records, policy] {
      return database->modifyRecords({.recordsToSave = records, .savePolicy = policy, .atomic = false});
    };
    auto result = co_await self->onDatabaseQueue(std::move(request));
    // With atomic off, the call can return normally although single records failed, so each result
    // has to be checked. The first error is thrown, and a retry sends the whole list again,
    // including records already saved.
    for (const auto& item : result.saveResults)
      if (item.error) throw CloudKitError(*item.error);
  };
  auto retried = withRetry<void>(requestAttempts, std::move(attempt), sleep_);
  co_await std::move(retried);
}

tw::Task<std::optional<CloudRecord>> CloudKitService::record(CloudRecordID id) {
  auto self = shared_from_this();
  std::function<tw::Task<CloudRecord>()> attempt = [self, id]() -> tw::Task<CloudRecord> {
    auto database = self->database_;
    std::function<CloudRecord()> request = [database, id] { return database->fetchRecord(id); };
    co_return co_await self->onDatabaseQueue(std::move(request));
  };
  std::exception_ptr failure;
  try {
    auto retried = withRetry<CloudRecord>(requestAttempts, std::move(attempt), sleep_);
    co_return co_await std::move(retried);
  } catch (...) {
    // Kept beyond the handler so that the original exception can be rethrown unchanged if it turns
    // out not to mean "missing".
    failure = std::current_exception();
  }
  // A missing record or zone is an answer, not a failure; neither code is retried.
  auto underlying = firstUnderlyingError(failure);
  // The zone code can occur because a read does not create the zone first; a zone that does not
  // exist holds no record, so the answer is the same.
  if (underlying && (underlying->code() == Code::unknownItem || underlying->code() == Code::zoneNotFound))
    co_return std::nullopt;
  std::rethrow_exception(failure);
}

tw::Task<void> CloudKitService::deleteRecords(std::vector<CloudRecordID> ids) {
  auto self = shared_from_this();
  // 450 identifiers go out as batches of 200, 200 and 50, each with its own retries. If a later
  // batch fails, the earlier ones stay deleted; an empty list sends nothing.
  for (std::size_t first = 0; first < ids.size(); first += deleteBatchSize) {
    const auto last = std::min(ids.size(), first + deleteBatchSize);
    std::vector<CloudRecordID> batch(ids.begin() + static_cast<std::ptrdiff_t>(first),
                                     ids.begin() + static_cast<std::ptrdiff_t>(last));
    std::function<tw::Task<void>()> attempt = [self, batch = std::move(batch)]() -> tw::Task<void> {
      auto database = self->database_;
      std::function<platform::CloudModifyResult()> request = [database, &batch] {
        return database->modifyRecords(
            {.recordIDsToDelete = batch, .savePolicy = platform::CloudSavePolicy::changedKeys, .atomic = false});
      };
      auto result = co_await self->onDatabaseQueue(std::move(request));
      // A record that is already gone counts as deleted. This makes repeating harmless: if one
      // record of a batch fails with a transient error, the retry sends the whole batch and finds
      // the others unknown.
      for (const auto& item : result.deleteResults)
        if (item.error && item.error->code() != platform::CloudErrorCode::unknownItem) throw CloudKitError(*item.error);
    };
    auto retried = withRetry<void>(requestAttempts, std::move(attempt), sleep_);
    co_await std::move(retried);
  }
}

// ---- uploads ----

tw::Task<void> CloudKitService::upload(CloudRecord record, std::function<void(double)> progress) {
  auto self = shared_from_this();
  // Has to come before the attempts, which save into the zone and do not create it themselves.
  co_await ensureZone();
  std::function<tw::Task<void>()> attempt = [self, record = std::move(record),
                                             progress = std::move(progress)]() -> tw::Task<void> {
    // Each attempt builds a new request from the same record and callback, so the reported
    // fraction can fall back when a retry starts over. allKeys writes the record whatever the
    // server holds, so a copy left by an earlier attempt is replaced rather than reported as a
    // conflict.
    auto database = self->database_;
    std::function<platform::CloudModifyResult()> request = [database, &record, &progress] {
      return database->modifyRecords({.recordsToSave = {record},
                                      .savePolicy = platform::CloudSavePolicy::allKeys,
                                      .atomic = false,
                                      .perRecordProgress = [&progress](const CloudRecordID&, double fraction) {
                                        // The callback is optional; calling an empty std::function
                                        // would throw std::bad_function_call.
                                        if (progress) progress(fraction);
                                      }});
    };
    // A request that fails as a whole throws here; else the record's own error is the upload's.
    auto result = co_await self->onDatabaseQueue(std::move(request));
    for (const auto& item : result.saveResults)
      if (item.error) throw CloudKitError(*item.error);
  };
  auto retried = withRetry<void>(uploadAttempts, std::move(attempt), sleep_);
  co_await std::move(retried);
}

tw::BuildError CloudKitService::userFacingError(const std::exception_ptr& error, tw::BuildPhase phase,
                                                std::optional<std::int64_t> appSize) {
  return cloudKitUserFacingError(error, phase, appSize);
}

// ---- where the local database lives ----

std::filesystem::path cloudDatabaseRootFolder(const UserDefaults& defaults) {
  // The environment variable wins over the user default, and that over the platform's folder. An
  // empty value counts as unset at both steps, so LARKSPIRE_CLOUD_DIR="" falls through to the user
  // default.
  if (const char* dir = std::getenv("LARKSPIRE_CLOUD_DIR"); dir && *dir) return dir;
  if (auto folder = defaults.string(defaults_key::cloudDatabaseFolder); folder && !folder->empty()) return *folder;
  return platform::LocalCloudDatabase::defaultRootFolder();
}

std::filesystem::path cloudDatabaseRootFolder() { return cloudDatabaseRootFolder(UserDefaults::standard()); }

}  // namespace lark

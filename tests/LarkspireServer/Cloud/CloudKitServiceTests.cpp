// The CloudKit service against the local database behind the fault-injecting wrapper: the retry
// policy (with recorded, not slept, waits), the zone, saves, fetches, batched deletes and uploads.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <thread>

#include "LarkspireServer/Cloud/CloudKitService.hpp"
#include "Platform/FaultInjectingCloudDatabase.hpp"
#include "Platform/LocalCloudDatabase.hpp"
#include "TidewellKit/Models/BuildArtifactRecord.hpp"
#include "TidewellKit/Models/CKSchema.hpp"
#include "tests/support/TestSupport.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using lark::CloudKitError;
using lark::CloudKitService;
using platform::CloudRecord;
using platform::CloudRecordID;
using Request = platform::FaultInjectingCloudDatabase::Request;
using Fault = platform::FaultInjectingCloudDatabase::Fault;
using Code = CloudKitError::Code;
using namespace std::chrono_literals;

// The waits a test's retry policy asked for, in seconds; none is slept.
struct WaitLog {
  // Guards seconds, because a retry may ask for its wait on a background thread while the test
  // thread reads the log.
  std::mutex mutex;
  std::vector<double> seconds;
  std::vector<double> taken() {
    std::lock_guard lock(mutex);
    return seconds;
  }
  // The function holds a pointer to this log, so the log must outlive every service or retry that
  // was given it. The lambda is itself a coroutine and reaches the log through the closure object,
  // which must therefore live until the returned task has ended.
  CloudKitService::Sleep sleep() {
    return [this](std::chrono::nanoseconds d) -> tw::Task<void> {
      {
        // The inner block releases the lock before the coroutine ends, so nobody waits on a log
        // held by a finished wait.
        std::lock_guard lock(mutex);
        seconds.push_back(std::chrono::duration<double>(d).count());
      }
      co_return;
    };
  }
};

// The key goes through peerRecordID, which puts "peer-" before it: peer("a") is stored under
// "peer-a". Tests that look a record up must build its ID the same way.
CloudRecord peer(const std::string& name) {
  CloudRecord r("Peer", tw::CKSchema::peerRecordID(name));
  r.set("name", std::string("Studio"));
  return r;
}

// Rethrows the error to learn its type. Any other exception marks the test as failed and yields
// internalError only so that the caller's comparison can still run.
Code codeOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CloudKitError& e) {
    return e.code();
  } catch (...) {
  }
  ADD_FAILURE() << "not a CloudKit error: " << tw::describe(error);
  return Code::internalError;
}

class CloudKitServiceTest : public ::testing::Test {
 protected:
  // Requests go from the service through the fault wrapper to a database on disk under the
  // temporary folder. The service gets the log's sleep function, so its retries record their waits
  // and go on at once.
  CloudKitServiceTest() {
    local = platform::LocalCloudDatabase::create(dir.path(), "iCloud.test", {.progressChunk = 1000});
    faults = std::make_shared<platform::FaultInjectingCloudDatabase>(local);
    service = CloudKitService::create(runtime.background(), "iCloud.test", faults, waits.sleep());
  }
  // Lets go of the chain from the outside in, then drains the main loop while the runtime and the
  // wait log, which are destroyed only after this body, still exist.
  ~CloudKitServiceTest() override {
    service.reset();
    faults.reset();
    local.reset();
    larktest::drain(runtime.mainLoop());
  }

  template <class T>
  T run(tw::Task<T> task) {
    // The test thread drives the main loop itself until the task ends. An exception of the task
    // comes out of this call, which is what failure() relies on.
    return larktest::runAsync(runtime.mainLoop(), std::move(task));
  }
  // Turns the expected exception into a value that can be examined. An operation that succeeds is
  // recorded as a test failure here.
  std::exception_ptr failure(tw::Task<void> task) {
    try {
      run(std::move(task));
    } catch (...) {
      return std::current_exception();
    }
    ADD_FAILURE() << "the operation did not fail";
    return nullptr;
  }
  // Keeps the numeric order, so ids(3) ends in r0, r1, r2. The delete tests depend on that when
  // they match a position in the list to a batch.
  std::vector<CloudRecordID> ids(int n, const std::string& prefix = "r") {
    std::vector<CloudRecordID> out;
    for (int i = 0; i < n; ++i) out.push_back(tw::CKSchema::peerRecordID(prefix + std::to_string(i)));
    return out;
  }
  // Saves that many Peer records and forgets the requests it took.
  std::vector<CloudRecordID> savedRecords(int n) {
    auto all = ids(n);
    std::vector<CloudRecord> records;
    for (const auto& id : all) records.push_back(CloudRecord("Peer", id));
    run(service->save(records, platform::CloudSavePolicy::allKeys));
    // Drops the zone save along with the record save, so the counts and indexes in a test begin
    // with its own requests.
    faults->clearRequests();
    return all;
  }
  // Each call sends a fetch that the wrapper records too, so it has to be counted when a test
  // checks the total number of requests afterwards.
  bool exists(const CloudRecordID& id) { return run(service->record(id)).has_value(); }

  larktest::TempDir dir;
  tw::Runtime runtime{2};
  // Must stay declared before service: members are destroyed in reverse order, and the service's
  // sleep function points into this log.
  WaitLog waits;
  std::shared_ptr<platform::LocalCloudDatabase> local;
  std::shared_ptr<platform::FaultInjectingCloudDatabase> faults;
  std::shared_ptr<CloudKitService> service;
};

// ---- the retry policy ----

struct RetryCase {
  const char* name;
  // Counts the first try as well; a value of 0 still gives one try.
  int attempts;
  std::vector<CloudKitError> failures;  // what the tries fail with, in order; then success
  // Calls of the operation, the first one included. A wait lies only between two tries, so
  // expectedWaits is one entry shorter than this number.
  int expectedTries;
  std::vector<double> expectedWaits;
  bool succeeds;
};

// Without a retry-after value the policy picks the wait itself, by doubling.
CloudKitError ck(Code code, std::optional<double> retryAfter = std::nullopt) {
  return CloudKitError(code, "failure", retryAfter);
}
// The second item is transient in both uses, so only the first item can explain why one partial
// failure is retried and the other is not.
CloudKitError partial(Code first) {
  return CloudKitError(Code::partialFailure, "Some items failed", std::nullopt, {ck(first), ck(Code::networkFailure)});
}

TEST_F(CloudKitServiceTest, RetryPolicy) {
  // Waits start at 2 s and double: 2, 4, 8, 16, then 30 instead of 32, and 30 again. A retry-after
  // from the server replaces that value and may exceed the cap, as the 45 does. After the last
  // allowed try there is no wait: four tries give three waits.
  const std::vector<RetryCase> cases{
      {"transient four times", 4, std::vector(4, ck(Code::networkUnavailable)), 4, {2, 4, 8}, false},
      {"recovers", 4, {ck(Code::zoneBusy), ck(Code::serviceUnavailable)}, 3, {2, 4}, true},
      {"retry-after above the cap", 4, {ck(Code::requestRateLimited, 45)}, 2, {45}, true},
      {"not authenticated at once", 4, {ck(Code::notAuthenticated)}, 1, {}, false},
      {"zero attempts is one try", 0, {ck(Code::networkFailure)}, 1, {}, false},
      {"waits double up to 30 s", 7, std::vector(6, ck(Code::networkFailure)), 7, {2, 4, 8, 16, 30, 30}, true},
      {"partial failure, transient first item", 4, {partial(Code::networkFailure)}, 2, {2}, true},
      {"partial failure, quota first", 4, {partial(Code::quotaExceeded)}, 1, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each case, since waits from an earlier row would otherwise add up in the
    // comparison.
    WaitLog log;
    int tries = 0;
    std::function<tw::Task<int>()> op = [&]() -> tw::Task<int> {
      // The try's number picks its failure. Once the list is used up the operation returns 7, so
      // an empty remainder means success.
      const auto i = tries++;
      if (i < static_cast<int>(c.failures.size())) throw c.failures[i];
      co_return 7;
    };
    std::exception_ptr error;
    try {
      EXPECT_EQ(run(CloudKitService::withRetry<int>(c.attempts, op, log.sleep())), 7);
    } catch (...) {
      // Kept rather than checked here, so that the tries and waits are compared for failing cases
      // as well.
      error = std::current_exception();
    }
    EXPECT_EQ(tries, c.expectedTries);
    EXPECT_EQ(log.taken(), c.expectedWaits);
    EXPECT_EQ(!error, c.succeeds);
    // The caller gets the error itself, not the per-record error that decided.
    if (error) {
      // The last try's failure is at tries - 1. With quota first in a partial failure that is
      // index 0 and the code is partialFailure, not quotaExceeded.
      EXPECT_EQ(codeOf(error), c.failures[std::size_t(tries - 1)].code());
    }
  }
}

TEST_F(CloudKitServiceTest, OtherErrorsAreNotRetried) {
  int tries = 0;
  std::function<tw::Task<void>()> op = [&]() -> tw::Task<void> {
    ++tries;
    throw std::runtime_error("disk on fire");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call of op itself instead of being carried by the task.
    co_return;
  };
  // The exception arrives with its own type, not wrapped in a CloudKitError, and no second try is
  // made.
  EXPECT_THROW(run(CloudKitService::withRetry<void>(4, op, waits.sleep())), std::runtime_error);
  EXPECT_EQ(tries, 1);
  EXPECT_FALSE(CloudKitService::firstUnderlyingError(std::make_exception_ptr(std::runtime_error("x"))));
}

TEST_F(CloudKitServiceTest, CancellingDuringAWaitEndsTheCallAtOnce) {
  int tries = 0;
  std::function<tw::Task<void>()> op = [&]() -> tw::Task<void> {
    ++tries;
    throw ck(Code::networkFailure);
    co_return;
  };
  asio::cancellation_signal signal;
  std::exception_ptr error;
  bool done = false;
  // The real continuous-clock sleep of 2 s, cancelled after a moment.
  asio::co_spawn(runtime.mainLoop(), CloudKitService::withRetry<void>(4, op),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   error = e;
                   done = true;
                 }));
  const auto started = std::chrono::steady_clock::now();
  // Time for the first try to fail and the wait to begin; a signal sent earlier would not test the
  // wait.
  runtime.mainLoop().run_for(20ms);
  // Emitted from the thread that also runs the loop, so it cannot collide with a handler that is
  // using the same signal.
  signal.emit(asio::cancellation_type::all);
  while (!done && std::chrono::steady_clock::now() - started < 1s) runtime.mainLoop().run_for(5ms);
  ASSERT_TRUE(done);
  // Under 1 s is only possible if the 2 s wait was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(tw::isCancellation(error));
  EXPECT_EQ(tries, 1);
}

TEST_F(CloudKitServiceTest, CancellingAnUploadDuringItsRetryWaitEndsItAtOnce) {
  // The real 2 s wait of the continuous clock, which the cancellation cuts short.
  auto patient = CloudKitService::create(runtime.background(), "iCloud.test", faults);
  // The upload saves the zone first. Failing that step puts it into a retry wait before a record
  // has been sent, hence the count of 0 for modifyRecords at the end.
  faults->failNext(Request::saveZone, {.code = Code::networkFailure});
  asio::cancellation_signal signal;
  std::exception_ptr error;
  bool done = false;
  auto file = dir / "App.ipa";
  larktest::writeText(file, "ipa");
  auto record = tw::BuildArtifactRecord("ID", tw::CKSchema::ArtifactKind::ipa, "HOST").makeRecord(file);
  asio::co_spawn(runtime.mainLoop(), patient->upload(record, nullptr),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   error = e;
                   done = true;
                 }));
  const auto started = std::chrono::steady_clock::now();
  while (faults->count(Request::saveZone) == 0 && std::chrono::steady_clock::now() - started < 1s)
    runtime.mainLoop().run_for(2ms);
  // The zone request has been counted by now, but its failure still has to travel back and start
  // the wait.
  runtime.mainLoop().run_for(20ms);
  signal.emit(asio::cancellation_type::all);
  while (!done && std::chrono::steady_clock::now() - started < 1s) runtime.mainLoop().run_for(5ms);
  ASSERT_TRUE(done);
  EXPECT_TRUE(tw::isCancellation(error)) << tw::describe(error);
  EXPECT_EQ(faults->count(Request::saveZone), 1);
  EXPECT_EQ(faults->count(Request::modifyRecords), 0);
}

// ---- zone, save, fetch ----

TEST_F(CloudKitServiceTest, SavingAnEmptyListSendsNothing) {
  // An empty list does not even save the zone.
  run(service->save({}, platform::CloudSavePolicy::allKeys));
  EXPECT_TRUE(faults->requests().empty());
}

TEST_F(CloudKitServiceTest, TheZoneIsSavedUntilOneSaveSucceeded) {
  // Queued faults are used in order: the network failure is retried, then the missing sign-in ends
  // the call, which makes two zone saves.
  faults->failNext(Request::saveZone, {.code = Code::networkFailure});
  faults->failNext(Request::saveZone, {.code = Code::notAuthenticated});
  EXPECT_EQ(codeOf(failure(service->ensureZone())), Code::notAuthenticated);
  EXPECT_EQ(faults->count(Request::saveZone), 2);
  // The failed ensureZone left nothing remembered, so this save sends the zone again, the third
  // time. That one succeeds, and the later save, upload and ensureZone add none.
  run(service->save({peer("a")}, platform::CloudSavePolicy::allKeys));
  EXPECT_EQ(faults->count(Request::saveZone), 3);
  run(service->save({peer("b")}, platform::CloudSavePolicy::allKeys));
  auto file = dir / "App.ipa";
  larktest::writeText(file, "ipa");
  run(service->upload(tw::BuildArtifactRecord("ID", tw::CKSchema::ArtifactKind::ipa, "HOST").makeRecord(file),
                      nullptr));
  run(service->ensureZone());
  EXPECT_EQ(faults->count(Request::saveZone), 3);
}

TEST_F(CloudKitServiceTest, ASaveWithOneTransientRecordFailureSavesAllAgain) {
  // The fault names only record b, yet the second request must carry all three names again, in the
  // same order.
  faults->failNext(Request::modifyRecords,
                   {.code = Code::serviceUnavailable, .recordNames = {tw::CKSchema::peerRecordID("b").recordName}});
  run(service->save({peer("a"), peer("b"), peer("c")}, platform::CloudSavePolicy::allKeys));
  EXPECT_EQ(waits.taken(), std::vector<double>{2});
  auto requests = faults->requests();
  std::vector<std::vector<std::string>> saved;
  for (const auto& r : requests)
    if (r.kind == Request::modifyRecords) saved.push_back(r.saved);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0], saved[1]);
  EXPECT_EQ(saved[1].size(), 3u);
  for (const auto* n : {"a", "b", "c"}) EXPECT_TRUE(exists(tw::CKSchema::peerRecordID(n))) << n;
}

TEST_F(CloudKitServiceTest, ARecordLevelFailureIsTheErrorOfTheSave) {
  auto wrong = peer("a");
  // The stored record has a text in this field; an integer for the same field is refused. The code
  // seen by the caller is the record's own, and it is not a retryable one.
  wrong.set("name", std::int64_t(1));
  run(service->save({peer("a")}, platform::CloudSavePolicy::allKeys));
  EXPECT_EQ(codeOf(failure(service->save({wrong}, platform::CloudSavePolicy::allKeys))), Code::invalidArguments);
  EXPECT_TRUE(waits.taken().empty());
}

TEST_F(CloudKitServiceTest, FetchingWhatDoesNotExistGivesNothing) {
  EXPECT_FALSE(run(service->record(tw::CKSchema::peerRecordID("x"))));  // no zone yet
  run(service->ensureZone());
  EXPECT_FALSE(run(service->record(tw::CKSchema::peerRecordID("x"))));
  EXPECT_EQ(faults->count(Request::fetchRecord), 2);  // neither is retried
  run(service->save({peer("x")}, platform::CloudSavePolicy::allKeys));
  auto fetched = run(service->record(tw::CKSchema::peerRecordID("x")));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(*fetched->text("name"), "Studio");

  // Only a missing record or zone counts as an empty result. A transient failure is retried after
  // 2 s, and a lasting one such as permissionFailure is thrown.
  faults->failNext(Request::fetchRecord, {.code = Code::networkFailure});
  EXPECT_TRUE(run(service->record(tw::CKSchema::peerRecordID("x"))));
  EXPECT_EQ(waits.taken(), std::vector<double>{2});
  faults->failNext(Request::fetchRecord, {.code = Code::permissionFailure});
  // The wrapper drops the fetched value because failure() takes a task without a result. The
  // temporary lambda lives until the whole expression ends, so its captures stay valid while the
  // task runs.
  EXPECT_EQ(codeOf(failure([&]() -> tw::Task<void> { co_await service->record(tw::CKSchema::peerRecordID("x")); }())),
            Code::permissionFailure);
}

TEST_F(CloudKitServiceTest, TheAccountStatusIsAskedOnce) {
  EXPECT_EQ(run(service->accountStatus()), platform::CloudAccountStatus::available);
  // Changed behind the service's back, so the next answer shows that the status is not cached.
  platform::LocalCloudDatabase::setAccountStatus(dir / "iCloud.test", platform::CloudAccountStatus::noAccount);
  EXPECT_EQ(run(service->accountStatus()), platform::CloudAccountStatus::noAccount);
  faults->failNext(Request::accountStatus, {.code = Code::networkFailure});
  auto error = failure([&]() -> tw::Task<void> { co_await service->accountStatus(); }());
  EXPECT_EQ(codeOf(error), Code::networkFailure);
  // Three calls, three requests: the failed one was not tried again although a network failure is
  // retried elsewhere.
  EXPECT_EQ(faults->count(Request::accountStatus), 3);
  EXPECT_TRUE(waits.taken().empty());
}

// ---- deletes ----

TEST_F(CloudKitServiceTest, DeletesGoInBatchesOf200InOrder) {
  auto all = savedRecords(450);
  // Some are gone already.
  auto withMissing = all;
  // An ID that was never stored must not make its batch fail. It also brings the total to 451,
  // which splits into 200, 200 and 51.
  withMissing.push_back(tw::CKSchema::peerRecordID("never-saved"));
  run(service->deleteRecords(withMissing));
  auto requests = faults->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].deleted.size(), 200u);
  EXPECT_EQ(requests[1].deleted.size(), 200u);
  EXPECT_EQ(requests[2].deleted.size(), 51u);
  EXPECT_EQ(requests[0].deleted.front(), all[0].recordName);
  // Index 200 opens the second batch, so no ID is skipped or sent twice at the border.
  EXPECT_EQ(requests[1].deleted.front(), all[200].recordName);
  EXPECT_EQ(requests[2].deleted.back(), "peer-never-saved");
  EXPECT_FALSE(exists(all[449]));
  // An empty list sends no request.
  run(service->deleteRecords({}));
  EXPECT_EQ(faults->requests().size(), 3u + 1u);  // only the fetch above
}

TEST_F(CloudKitServiceTest, ABatchThatFailsForGoodStopsTheDelete) {
  auto all = savedRecords(450);
  // The first batch goes through; the second fails four times.
  faults->failNext(Request::modifyRecords, {.code = Code::networkFailure, .recordNames = {"none"}});
  // The fault queued before this one names a record that is in no batch, so the first batch uses
  // it up unharmed. These four then hit the second batch on each of its tries.
  faults->failNext(Request::modifyRecords, {.code = Code::networkFailure}, 4);
  EXPECT_EQ(codeOf(failure(service->deleteRecords(all))), Code::networkFailure);
  // One request for the first batch and four for the second; the last 50 IDs are never sent.
  EXPECT_EQ(faults->count(Request::modifyRecords), 5);
  EXPECT_EQ(waits.taken(), (std::vector<double>{2, 4, 8}));
  EXPECT_FALSE(exists(all[0]));
  EXPECT_FALSE(exists(all[199]));
  // What was deleted before the failure stays deleted, and everything from the failing batch on is
  // still there.
  EXPECT_TRUE(exists(all[200]));
  EXPECT_TRUE(exists(all[449]));
}

TEST_F(CloudKitServiceTest, DeletingFromAMissingZoneFails) {
  // No test step has saved the zone, and a delete does not create it. Unlike a fetch, which gives
  // nothing in that case, the delete reports the error.
  EXPECT_EQ(codeOf(failure(service->deleteRecords(ids(2)))), Code::zoneNotFound);
}

// ---- uploads ----

class CloudKitUploadTest : public CloudKitServiceTest {
 protected:
  CloudKitUploadTest() {
    ipa = dir / "App.ipa";
    // 4500 bytes is also the size handed to userFacingError below, where it is shown rounded as 5
    // KB.
    larktest::writeText(ipa, std::string(4500, 'i'));
  }
  // Builds a new record on each call, but from a fixed ID, so artifact().recordID also finds what
  // an earlier call uploaded.
  CloudRecord artifact() {
    return tw::BuildArtifactRecord("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", tw::CKSchema::ArtifactKind::ipa, "HOST")
        .makeRecord(ipa);
  }
  // The callback runs on the database's threads, so both lists are filled under the lock. It
  // points into the fixture, which must outlive the upload; the tests read the lists only after
  // the upload has ended.
  std::function<void(double)> recorder() {
    return [this](double f) {
      std::lock_guard lock(mutex);
      fractions.push_back(f);
      threads.push_back(std::this_thread::get_id());
    };
  }
  fs::path ipa;
  std::mutex mutex;
  std::vector<double> fractions;
  std::vector<std::thread::id> threads;
};

TEST_F(CloudKitUploadTest, StoresTheRecordWithItsAssetAndReportsProgressOnTheDatabasesThreads) {
  run(service->upload(artifact(), recorder()));
  auto stored = run(service->record(artifact().recordID));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored->text("hostID"), "HOST");
  EXPECT_EQ(larktest::readText(stored->asset("file")->fileURL), std::string(4500, 'i'));
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(fractions.back(), 1.0);
  // The test thread is the one running the main loop, so no progress call may have come from
  // there.
  for (auto t : threads) EXPECT_NE(t, std::this_thread::get_id());
}

TEST_F(CloudKitUploadTest, ProgressStepsOfTheWrapper) {
  // These steps take the place of the database's own progress, and the service passes them on
  // without adding a closing 1.0.
  faults->setUploadProgress({0.2, 0.6});
  run(service->upload(artifact(), recorder()));
  EXPECT_EQ(fractions, (std::vector<double>{0.2, 0.6}));
}

TEST_F(CloudKitUploadTest, TheRecordsOwnErrorIsWhatTheUploadThrows) {
  faults->failNext(Request::modifyRecords,
                   {.code = Code::quotaExceeded, .recordNames = {artifact().recordID.recordName}});
  auto error = failure(service->upload(artifact(), recorder()));
  EXPECT_EQ(codeOf(error), Code::quotaExceeded);
  // A full quota is not transient, so the record is sent once.
  EXPECT_EQ(faults->count(Request::modifyRecords), 1);
  const auto built = CloudKitService::userFacingError(error, tw::BuildPhase::uploading, 4500);
  EXPECT_EQ(built.code, tw::BuildErrorCode::iCloudQuotaExceeded);
  EXPECT_EQ(built.summary, "Your iCloud storage is full (the app is 5 KB).");
}

TEST_F(CloudKitUploadTest, ThreeTransientFailuresEndTheUpload) {
  // An upload makes three tries where a delete batch makes four, so three failures end it after
  // waits of 2 and 4 s.
  faults->failNext(Request::modifyRecords, {.code = Code::networkFailure}, 3);
  auto error = failure(service->upload(artifact(), recorder()));
  EXPECT_EQ(waits.taken(), (std::vector<double>{2, 4}));
  EXPECT_EQ(faults->count(Request::modifyRecords), 3);
  const auto built = CloudKitService::userFacingError(error, tw::BuildPhase::uploading, 4500);
  EXPECT_EQ(built.code, tw::BuildErrorCode::cloudKitUnavailable);
  EXPECT_EQ(built.summary, "The Mac cannot reach iCloud (no internet connection).");
  EXPECT_FALSE(built.suggestion);
}

TEST_F(CloudKitUploadTest, AMissingFileIsAClearError) {
  // Removed after the fixture wrote it, so the upload meets a record whose asset has no file
  // behind it.
  fs::remove(ipa);
  auto error = failure(service->upload(artifact(), recorder()));
  EXPECT_EQ(codeOf(error), Code::assetFileNotFound);
  const auto built = CloudKitService::userFacingError(error, tw::BuildPhase::uploading, std::nullopt);
  // rfind from position 0 can match only at the start, so this compares the beginning and leaves
  // the rest of the text open.
  EXPECT_EQ(built.summary.rfind("iCloud error: The asset file App.ipa cannot be read", 0), 0u) << built.summary;
}

// As the build pipeline awaits it (throw_if_cancelled off): a build cancelled while an attempt is
// in flight lets the transfer end, stops at the next retry wait, sends no further attempt and ends
// the call as cancelled.
TEST_F(CloudKitUploadTest, ACancellationDuringAnAttemptStopsTheCallAtTheNextRetryWaitInThePipelinesMode) {
  // The real 2 s wait of the continuous clock, which must not be slept.
  auto patient = CloudKitService::create(runtime.background(), "iCloud.test", faults);
  faults->stallUploads();
  // Makes the held attempt fail once it is released. Without this fault the upload would succeed
  // and never reach a retry wait.
  faults->failNext(Request::modifyRecords, {.code = Code::networkFailure});
  asio::cancellation_signal signal;
  std::exception_ptr error;
  bool done = false;
  auto uploading = [&]() -> tw::Task<void> {
    // With this off, awaiting in a cancelled coroutine does not throw by itself, so the service
    // has to notice the cancellation on its own.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await patient->upload(artifact(), recorder());
  };
  asio::co_spawn(runtime.mainLoop(), uploading(),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   error = e;
                   done = true;
                 }));
  auto& io = runtime.mainLoop();
  ASSERT_TRUE(larktest::runUntil(
      io, [&] { return faults->stalledUploads() == 1; }, 5s));
  signal.emit(asio::cancellation_type::all);
  // An io_context that has stopped returns from run_for at once. Without the restart the next
  // check could pass without any handler having run.
  io.restart();
  io.run_for(20ms);
  EXPECT_FALSE(done) << "the attempt in flight runs to its end";
  faults->releaseUploads();
  ASSERT_TRUE(larktest::runUntil(
      io, [&] { return done; }, 5s));
  EXPECT_TRUE(tw::isCancellation(error)) << tw::describe(error);
  EXPECT_EQ(faults->count(Request::modifyRecords), 1);
  // The only attempt failed after its release, so nothing was stored.
  EXPECT_FALSE(exists(artifact().recordID));
}

TEST_F(CloudKitUploadTest, ACancelledCallerDoesNotStopARunningTransfer) {
  faults->stallUploads();
  asio::cancellation_signal signal;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(runtime.mainLoop(), service->upload(artifact(), recorder()),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   error = e;
                   done = true;
                 }));
  auto& io = runtime.mainLoop();
  // One deadline covers both waiting loops, so a hang ends the test after about 5 s in total.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (faults->stalledUploads() == 0 && std::chrono::steady_clock::now() < deadline) io.run_for(2ms);
  ASSERT_EQ(faults->stalledUploads(), 1);
  signal.emit(asio::cancellation_type::all);
  io.run_for(20ms);
  EXPECT_FALSE(done);
  faults->releaseUploads();
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_for(2ms);
  ASSERT_TRUE(done);
  // No fault is queued here, so the transfer succeeds and leaves no retry wait where the
  // cancellation could take effect. The caller gets a normal end and the record is stored.
  EXPECT_FALSE(error) << tw::describe(error);
  EXPECT_TRUE(exists(artifact().recordID));
}

}  // namespace

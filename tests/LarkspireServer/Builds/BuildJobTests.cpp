/*
 * Checks BuildJob, the live state of one build: its status, result, log file and start time can be
 * watched, and it counts as finished once it holds a result. Jobs made with BuildJob::create are
 * deleted on the loop of the given executor, whichever thread drops the last reference; two tests
 * show this with an io_context they poll by hand. The remaining tests cover the origin and event
 * values that go with a job.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>
#include <unordered_set>

#include "LarkspireServer/Builds/BuildEvent.hpp"
#include "LarkspireServer/Builds/BuildJob.hpp"

namespace lark {
namespace {

BuildRequest request() {
  BuildRequest r;
  r.id = tw::Uuid::random();
  r.projectID = tw::Uuid::random();
  r.scheme = "App";
  r.configuration = "Debug";
  r.origin = BuildOrigin::device("Ana's iPhone");
  return r;
}

TEST(BuildJob, NewJobIsQueuedAndUnfinished) {
  auto r = request();
  tw::Date now{std::chrono::seconds(1700000000)};
  BuildJob job(r, "My App", now);
  EXPECT_EQ(job.id, r.id);
  EXPECT_EQ(job.projectName, "My App");
  EXPECT_FALSE(job.isFinished());
  EXPECT_EQ(job.status->buildID, r.id);
  EXPECT_EQ(job.status->phase, tw::BuildPhase::queued);
  EXPECT_EQ(job.status->detail, "Waiting\u2026");
  EXPECT_FALSE(job.status->progress);
  EXPECT_FALSE(job.status->queuePosition);
  EXPECT_FALSE(job.status->deployMode);
  EXPECT_EQ(job.status->updatedAt, now);
  EXPECT_FALSE(job.logFile->has_value());
  EXPECT_FALSE(job.startedAt->has_value());
}

TEST(BuildJob, ObservedFieldsNotifyOnlyOnRealChanges) {
  BuildJob job(request(), "App");
  int statusChanges = 0, resultChanges = 0;
  auto t1 = job.status.observe([&](const auto&) { ++statusChanges; });
  auto t2 = job.result.observe([&](const auto&) { ++resultChanges; });

  job.status.set(*job.status);  // equal in every field
  EXPECT_EQ(statusChanges, 0);
  auto later = *job.status;
  // One changed field is enough, even if it is only the time of the update.
  later.updatedAt += std::chrono::milliseconds(1);
  job.status.set(later);
  EXPECT_EQ(statusChanges, 1);
  job.status.modify([](auto& s) { s.queuePosition = 0; });
  job.status.modify([](auto& s) { s.queuePosition = 0; });  // in place: always notifies
  // One from set plus two from modify, though the second modify wrote the value already there.
  EXPECT_EQ(statusChanges, 3);

  // The result starts out empty, so this changes nothing and the job stays unfinished.
  job.result.set(std::nullopt);
  EXPECT_EQ(resultChanges, 0);
  EXPECT_FALSE(job.isFinished());
  tw::BuildResult r;
  r.buildID = job.id;
  r.success = true;
  r.phase = tw::BuildPhase::succeeded;
  job.result.set(r);
  EXPECT_EQ(resultChanges, 1);
  EXPECT_TRUE(job.isFinished());
}

TEST(BuildJob, LastReferenceElsewhereIsReleasedOnTheMainLoop) {
  boost::asio::io_context main;
  auto job = BuildJob::create(main.get_executor(), request(), "App");
  // The job is moved into the thread, so the reset there drops the last reference; join makes sure
  // that this has happened before the loop is polled.
  std::thread([j = std::move(job)]() mutable { j.reset(); }).join();
  EXPECT_EQ(main.poll(), 1u);  // the deletion was handed to the main loop and ran there
  auto local = BuildJob::create(main.get_executor(), request(), "App");
  // A loop that has run out of work is stopped, and without restart the next poll would run
  // nothing.
  main.restart();
  boost::asio::post(main, [&] { local.reset(); });  // released on the main loop itself: deleted at once
  // Just the posted handler ran. A deletion handed to the loop would have counted as a second one.
  EXPECT_EQ(main.poll(), 1u);
}

TEST(BuildJob, ReleasedElsewhereIsFreedEvenWhenTheMainLoopNeverRunsAgain) {
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  // An observer the job holds: it is released exactly when the job is freed (the token outlives
  // the check, so it cannot be what removes it).
  std::optional<tw::ObserverToken> token;
  {
    boost::asio::io_context main;
    auto job = BuildJob::create(main.get_executor(), request(), "App");
    // The observer now owns the only strong reference to the sentinel, so watch expires when the
    // observer is destroyed.
    token.emplace(job->status.observe([s = std::move(sentinel)](const auto&) {}));
    std::thread([j = std::move(job)]() mutable { j.reset(); }).join();
  }  // the loop goes away with the deletion still pending
  EXPECT_TRUE(watch.expired());
}

TEST(BuildOrigin, EqualityAndHashing) {
  auto a = BuildOrigin::device("iPad");
  EXPECT_EQ(a, BuildOrigin::device("iPad"));
  EXPECT_NE(a, BuildOrigin::device("iPhone"));
  EXPECT_NE(a, BuildOrigin::mac());
  EXPECT_EQ(BuildOrigin::mac(), BuildOrigin::mac());
  EXPECT_EQ(BuildOrigin::mac().displayText(), "Mac (test build)");
  EXPECT_EQ(a.displayText(), "iPad");
  std::unordered_set<BuildOrigin> set{a, BuildOrigin::device("iPad"), BuildOrigin::mac()};
  // Two devices of the same name are one origin, so equal values must also have equal hashes.
  EXPECT_EQ(set.size(), 2u);
}

TEST(BuildEvent, Cases) {
  tw::BuildStatus s;
  s.detail = "x";
  auto e = BuildEvent::status(s);
  ASSERT_TRUE(e.statusValue());
  EXPECT_FALSE(e.finishedValue());
  EXPECT_EQ(e.statusValue()->detail, "x");
}

}  // namespace
}  // namespace lark

/*
 * Checks the store that keeps the build requests and their latest status in a JSON file. A request
 * enters through record, moves on through update and ends through finish; record and finish write
 * the file at once, while update writes only when more than ten seconds have passed since the last
 * save. Opening a store repairs builds that a restart cut off and saves the result. The fixture
 * supplies the file and two clocks that the tests move by hand, one for dates and one for the save
 * interval.
 */
#include "LarkspireServer/Builds/BuildHistoryStore.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TidewellKit/Support/Iso8601.hpp"
#include "tests/support/TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using lark::BuildHistoryStore;
using tw::BuildPhase;

// The text must be a valid ISO 8601 date, because the parsed optional is dereferenced unchecked.
tw::Date at(const char* text) { return *tw::iso8601::parse(text); }

class BuildHistoryStoreTest : public ::testing::Test {
 protected:
  // Each call makes a new store on the same file, so a second call acts like a restart of the app.
  // The clock lambdas read the fixture's members when they are called, so a test can change now or
  // monotonic after opening.
  std::unique_ptr<BuildHistoryStore> open() {
    return std::make_unique<BuildHistoryStore>(BuildHistoryStore::Options{
        .file = file,
        .now = [this] { return now; },
        .monotonicNow = [this] { return monotonic; },
    });
  }

  // The project, the installation and the date are parameters because they decide which older
  // requests a new one replaces and how the list is sorted. In these tests the installation stands
  // for the device.
  static tw::BuildRequestSubmission submission(const tw::Uuid& id, const std::string& project,
                                               const std::string& installation, tw::Date createdAt) {
    tw::BuildRequestSubmission s;
    s.requestID = id.string();
    s.hostID = "host";
    s.projectID = project;
    s.scheme = "App";
    s.configuration = "Debug";
    s.installationID = installation;
    s.createdAt = createdAt;
    return s;
  }
  static tw::BuildStatus status(const tw::Uuid& id, BuildPhase phase,
                                std::string detail = "Waiting for 1 build ahead") {
    return tw::BuildStatus{id, phase, std::nullopt, std::move(detail), 1, std::nullopt, at("2026-01-01T10:00:00Z")};
  }
  nlohmann::json fileJSON() const { return nlohmann::json::parse(larktest::readText(file)); }
  fs::file_time_type written() const { return fs::last_write_time(file); }

  // Must stay ahead of file, whose initializer uses it: members are initialized in the order of
  // their declaration.
  larktest::TempDir dir;
  fs::path file = dir / "build-history.json";
  tw::Date now = at("2026-01-02T12:00:00Z");
  // Just the differences between readings matter, so the one-hour start has no meaning of its own.
  BuildHistoryStore::MonotonicClock::time_point monotonic{std::chrono::hours(1)};
  const std::string projectP = "11111111-1111-1111-1111-111111111111";
  const std::string projectQ = "22222222-2222-2222-2222-222222222222";
};

TEST_F(BuildHistoryStoreTest, LoadRepairsUnfinishedBuildsAndSaves) {
  const auto building = tw::Uuid::random(), unknownPhase = tw::Uuid::random(), expired = tw::Uuid::random();
  // Builds an entry as raw JSON instead of through the store, so that a phase or an id the store
  // would not write itself can be put into the file.
  auto entry = [&](const tw::Uuid& id, const char* phase, const char* created) {
    return nlohmann::json{{"submission",
                           {{"requestID", id.string()},
                            {"hostID", "h"},
                            {"projectID", projectP},
                            {"scheme", "App"},
                            {"configuration", "Debug"},
                            {"installationID", "i"},
                            {"createdAt", created},
                            {"requestedDeployMode", "remote"},
                            {"cancelRequested", false},
                            {"appDeleted", false}}},
                          {"status",
                           {{"phase", phase},
                            {"progress", 0.4},
                            {"detail", "Compiling"},
                            {"queuePosition", 2},
                            {"deployMode", "remote"},
                            {"notes", {"n"}}}}};
  };
  auto notAUuid = entry(tw::Uuid::random(), "succeeded", "2026-01-01T09:00:00Z");
  notAUuid["submission"]["requestID"] = "not-a-uuid";
  // The later of two entries with one id wins.
  auto duplicateOld = entry(building, "succeeded", "2026-01-01T07:00:00Z");
  // Five entries go in and three remain: the two with the building id merge into one, and the one
  // without a real UUID is dropped. They stand oldest first, so the check of the saved order below
  // can show that they were sorted.
  const nlohmann::json content = {duplicateOld, entry(building, "building", "2026-01-01T08:00:00Z"),
                                  entry(unknownPhase, "somethingNew", "2026-01-01T09:00:00Z"),
                                  entry(expired, "expired", "2026-01-01T10:00:00Z"), notAUuid};
  larktest::writeText(file, content.dump());

  auto store = open();
  ASSERT_EQ(store->summaries().size(), 3u);
  // The phase text "somethingNew" is read as unknown, and unknown counts as unfinished just like
  // building.
  for (const auto& [id, before] : std::vector<std::pair<tw::Uuid, BuildPhase>>{{building, BuildPhase::building},
                                                                               {unknownPhase, BuildPhase::unknown}}) {
    const auto s = store->summary(id)->status;
    EXPECT_EQ(s.phase, BuildPhase::failed);
    // The 0.4 from the file is dropped, since a failed build makes no more progress.
    EXPECT_EQ(s.progress, std::nullopt);
    EXPECT_EQ(s.detail, "The Mac app was restarted during the build.");
    // The error keeps the phase in which the build was interrupted, although the status itself now
    // says failed.
    EXPECT_EQ(s.error, tw::BuildError(before, tw::BuildErrorCode::internalError,
                                      "The Mac app was restarted during the build. Please try again."));
    // The real end is not known, so the time of loading is used.
    EXPECT_EQ(s.finishedAt, now);
    // The rest stays.
    EXPECT_EQ(s.queuePosition, 2);
    EXPECT_EQ(s.deployMode, tw::DeployMode::remote);
    EXPECT_EQ(s.notes, std::vector<std::string>{"n"});
  }
  // Expired is a final phase, so the entry is left alone, even with its leftover detail and no
  // finish time.
  const auto untouched = store->summary(expired)->status;
  EXPECT_EQ(untouched.phase, BuildPhase::expired);
  EXPECT_EQ(untouched.detail, "Compiling");
  EXPECT_EQ(untouched.finishedAt, std::nullopt);

  // Rewritten at once, newest first.
  auto json = fileJSON();
  ASSERT_EQ(json.size(), 3u);
  EXPECT_EQ(json[0]["submission"]["requestID"], expired.string());
  EXPECT_EQ(json[1]["submission"]["requestID"], unknownPhase.string());
  EXPECT_EQ(json[2]["submission"]["requestID"], building.string());
  EXPECT_EQ(json[2]["status"]["phase"], "failed");
  EXPECT_EQ(json[2]["status"]["finishedAt"], "2026-01-02T12:00:00Z");
}

TEST_F(BuildHistoryStoreTest, MissingOrDamagedFilesStartEmpty) {
  EXPECT_TRUE(open()->summaries().empty());
  // Opening without a file writes an empty array straight away.
  EXPECT_EQ(fileJSON(), nlohmann::json::array());
  larktest::writeText(file, "{ not json");
  EXPECT_TRUE(open()->summaries().empty());
  bool setAside = false;
  // The damaged file is moved aside, not overwritten. Its new name is compared by its beginning
  // only, whatever follows.
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("build-history.json.corrupt")) setAside = true;
  EXPECT_TRUE(setAside);
}

TEST_F(BuildHistoryStoreTest, RecordReplacesTheDevicesFinishedRequestsForTheProject) {
  auto store = open();
  const auto finishedP = tw::Uuid::random(), runningP = tw::Uuid::random(), finishedQ = tw::Uuid::random(),
             otherDeviceP = tw::Uuid::random(), fresh = tw::Uuid::random();
  store->record(submission(finishedP, projectP, "D", at("2026-01-01T01:00:00Z")),
                status(finishedP, BuildPhase::queued));
  store->record(submission(runningP, projectP, "D", at("2026-01-01T02:00:00Z")), status(runningP, BuildPhase::queued));
  store->record(submission(finishedQ, projectQ, "D", at("2026-01-01T03:00:00Z")),
                status(finishedQ, BuildPhase::queued));
  store->record(submission(otherDeviceP, projectP, "E", at("2026-01-01T04:00:00Z")),
                status(otherDeviceP, BuildPhase::queued));
  // All but runningP are finished here, so that each remaining request differs from finishedP in
  // exactly one respect.
  for (const auto& id : {finishedP, finishedQ, otherDeviceP}) {
    tw::BuildResult r;
    r.buildID = id;
    r.phase = BuildPhase::failed;
    r.finishedAt = now;
    store->finish(r);
  }

  // Replaces a request only if project, device and finished state all match. That holds for
  // finishedP; runningP is unfinished, finishedQ belongs to another project and otherDeviceP to
  // another installation.
  store->record(submission(fresh, projectP, "D", at("2026-01-01T05:00:00Z")), status(fresh, BuildPhase::queued));
  EXPECT_FALSE(store->summary(finishedP));
  EXPECT_TRUE(store->summary(runningP));
  EXPECT_TRUE(store->summary(finishedQ));
  EXPECT_TRUE(store->summary(otherDeviceP));
  const auto added = *store->summary(fresh);
  // The queued text and position come over from the live status. Its updatedAt does not become a
  // finish time, which stays empty.
  EXPECT_EQ(added.status, (tw::BuildRequestStatus{BuildPhase::queued,
                                                  std::nullopt,
                                                  "Waiting for 1 build ahead",
                                                  1,
                                                  std::nullopt,
                                                  std::nullopt,
                                                  {},
                                                  std::nullopt,
                                                  std::nullopt}));
  auto json = fileJSON();
  // Four were recorded, one was replaced and one added: 4 - 1 + 1 = 4.
  ASSERT_EQ(json.size(), 4u);
  EXPECT_EQ(json[0]["submission"]["requestID"], fresh.string());

  // A requestID that spells no UUID records nothing and writes nothing.
  auto bad = submission(tw::Uuid::random(), projectP, "D", now);
  bad.requestID = "12345";
  const auto before = larktest::readText(file);
  store->record(bad, status(tw::Uuid::random(), BuildPhase::queued));
  EXPECT_EQ(store->summaries().size(), 4u);
  // Compares the whole text, so even a rewrite with other contents would show.
  EXPECT_EQ(larktest::readText(file), before);
}

TEST_F(BuildHistoryStoreTest, StatusUpdatesAreSavedAtMostEveryTenSeconds) {
  auto store = open();  // saves: the interval counts from here
  const auto id = tw::Uuid::random();
  store->record(submission(id, projectP, "D", now), status(id, BuildPhase::queued));
  // Parses the file anew on each call and so shows what is on disk, not what the store holds in
  // memory. Index 0 is enough because there is a single request.
  auto phaseInFile = [&] { return fileJSON()[0]["status"]["phase"].get<std::string>(); };

  monotonic += std::chrono::seconds(3);
  store->update(status(id, BuildPhase::preparing, "Preparing…"));
  monotonic += std::chrono::seconds(3);
  store->update(status(id, BuildPhase::building, "Building"));
  // Six seconds after the last save the file still has the recorded phase, while the summary in
  // memory already follows each update.
  EXPECT_EQ(phaseInFile(), "queued");
  EXPECT_EQ(store->summary(id)->status.phase, BuildPhase::building);

  monotonic += std::chrono::seconds(4);  // exactly 10 s: not yet
  store->update(status(id, BuildPhase::linking, "Linking"));
  EXPECT_EQ(phaseInFile(), "queued");
  monotonic += std::chrono::milliseconds(1);
  store->update(status(id, BuildPhase::signing, "Signing"));
  // At 10.001 seconds the newest status is written. Preparing, building and linking never reached
  // the file; updates held back are not saved one by one.
  EXPECT_EQ(phaseInFile(), "signing");
  EXPECT_EQ(fileJSON()[0]["status"]["detail"], "Signing");
  EXPECT_EQ(fileJSON()[0]["status"]["queuePosition"], 1);

  // Unknown ids change nothing.
  store->update(status(tw::Uuid::random(), BuildPhase::building));
  EXPECT_EQ(store->summaries().size(), 1u);
}

TEST_F(BuildHistoryStoreTest, FinishIsSavedAtOnceAndLateStatusesAreIgnored) {
  auto store = open();
  const auto id = tw::Uuid::random();
  store->record(submission(id, projectP, "D", now), status(id, BuildPhase::queued));
  tw::BuildResult r;
  r.buildID = id;
  r.success = true;
  r.phase = BuildPhase::succeeded;
  r.deployMode = tw::DeployMode::remote;
  r.app = tw::BuiltAppInfo{"com.example", "1.0", "3", "Demo", std::nullopt};
  r.notes = {"note"};
  r.finishedAt = at("2026-01-02T12:30:00Z");
  store->finish(r);
  const auto s = store->summary(id)->status;
  // finish sets progress to 1.0, clears the queue position and takes mode, notes, app and finish
  // time from the result. The detail is chosen from phase and mode, here succeeded and remote.
  EXPECT_EQ(s, (tw::BuildRequestStatus{BuildPhase::succeeded,
                                       1.0,
                                       "Ready to install",
                                       std::nullopt,
                                       tw::DeployMode::remote,
                                       std::nullopt,
                                       {"note"},
                                       r.app,
                                       r.finishedAt}));
  // The monotonic clock has not moved since the store was opened, so only a save that ignores the
  // interval can have put this into the file.
  EXPECT_EQ(fileJSON()[0]["status"]["detail"], "Ready to install");

  // With a minute gone the interval no longer holds back a save, so the late status is refused
  // because the build is finished.
  monotonic += std::chrono::minutes(1);
  store->update(status(id, BuildPhase::building));
  EXPECT_EQ(store->summary(id)->status, s);

  // A result for an unknown id is ignored.
  r.buildID = tw::Uuid::random();
  store->finish(r);
  EXPECT_EQ(store->summaries().size(), 1u);
}

TEST(BuildHistoryDetail, TextPerOutcome) {
  struct Case {
    BuildPhase phase;
    std::optional<tw::DeployMode> mode;
    std::optional<std::string> error;
    std::string detail;
  };
  // A cancelled build shows the fixed word even though it has an error text. Success says "Ready
  // to install" for a remote deploy alone; local, unknown and missing modes all say "Installed". A
  // failure shows the summary of its error, or "Failed" when there is none.
  for (const auto& c : std::vector<Case>{
           {BuildPhase::cancelled, tw::DeployMode::remote, "The build was cancelled.", "Cancelled"},
           {BuildPhase::succeeded, tw::DeployMode::remote, std::nullopt, "Ready to install"},
           {BuildPhase::succeeded, tw::DeployMode::local, std::nullopt, "Installed"},
           {BuildPhase::succeeded, tw::DeployMode::unknown, std::nullopt, "Installed"},
           {BuildPhase::succeeded, std::nullopt, std::nullopt, "Installed"},
           {BuildPhase::failed, tw::DeployMode::remote, "S", "S"},
           {BuildPhase::failed, std::nullopt, std::nullopt, "Failed"},
           {BuildPhase::expired, std::nullopt, "Expired", "Expired"},
       }) {
    tw::BuildResult r;
    r.phase = c.phase;
    r.deployMode = c.mode;
    if (c.error) r.error = tw::BuildError(BuildPhase::building, tw::BuildErrorCode::buildFailed, *c.error);
    EXPECT_EQ(BuildHistoryStore::detailText(r), c.detail) << tw::rawValue(c.phase);
  }
}

TEST(BuildHistorySort, NewestFirst) {
  std::vector<tw::BuildSummary> list(3);
  list[0].submission.createdAt = at("2026-01-01T01:00:00Z");
  list[1].submission.createdAt = at("2026-01-03T01:00:00Z");
  list[2].submission.createdAt = at("2026-01-02T01:00:00Z");
  // Days 1, 3, 2 must become 3, 2, 1, so checking both ends fixes the whole order.
  lark::sortSummariesNewestFirst(list);
  EXPECT_EQ(list[0].submission.createdAt, at("2026-01-03T01:00:00Z"));
  EXPECT_EQ(list[2].submission.createdAt, at("2026-01-01T01:00:00Z"));
}

}  // namespace

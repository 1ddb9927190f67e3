// The cloud database on this machine: records, assets, zones, save policies, the account file, and
// what damaged or unusable containers give.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "Platform/LocalCloudDatabase.hpp"
#include "tests/support/TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace platform;
using Code = CloudErrorCode;

// Each test has to save this zone itself before it stores records, because saving a record does
// not create its zone.
const CloudZoneID zone{.zoneName = "Tidewell"};
constexpr const char* containerID = "iCloud.app.larkspire.Test";

CloudRecordID idOf(const std::string& name) { return {.recordName = name, .zoneID = zone}; }

// Holds a text name and a bytes signingKey. Tests that need a refused record overwrite one of the
// two with a value of another type, after a proper Peer has been stored.
CloudRecord peer(const std::string& name, const std::string& label = "Studio") {
  CloudRecord r("Peer", idOf(name));
  r.set("name", label);
  r.set("signingKey", std::vector<std::uint8_t>{1, 2, 3});
  return r;
}

// Runs a request that has to throw and returns the code of its CloudError. If nothing is thrown
// the test is marked as failed, and internalError is returned only because some value is needed.
// Other exceptions pass through to the test framework.
Code codeOf(const std::function<void()>& request) {
  try {
    request();
  } catch (const CloudError& e) {
    return e.code();
  }
  ADD_FAILURE() << "the request did not fail";
  return Code::internalError;
}

// Each test has its own temporary folder, so containers of different tests cannot meet. Calling
// open again makes another database over the same container, which is how the tests play a restart
// or a second user of it.
class LocalCloudDatabaseTest : public ::testing::Test {
 protected:
  std::shared_ptr<LocalCloudDatabase> open(LocalCloudDatabase::Options options = {}) {
    return LocalCloudDatabase::create(dir.path(), containerID, options);
  }
  fs::path container() const { return dir / containerID; }
  // Source files lie beside the container and not in it, so they do not count in assetFiles.
  fs::path file(const std::string& name, std::size_t size, char fill = 'x') {
    const auto path = dir / name;
    larktest::writeText(path, std::string(size, fill));
    return path;
  }
  // A BuildArtifact record whose asset is a new file of that size.
  CloudRecord artifact(std::size_t size, const std::string& fileName = "one.ipa") {
    CloudRecord record("BuildArtifact", idOf("artifact-A-ipa"));
    record.set("file", CloudAsset{file(fileName, size)});
    return record;
  }
  // With allKeys as the default, a record built anew overwrites a stored one without carrying its
  // change tag. Trouble with a single record is found in saveResults, while an unusable container
  // makes the whole request throw.
  CloudModifyResult save(CloudDatabase& db, std::vector<CloudRecord> records,
                         CloudSavePolicy policy = CloudSavePolicy::allKeys) {
    return db.modifyRecords({.recordsToSave = std::move(records), .savePolicy = policy});
  }
  // Throws if the Assets folder does not exist, so it is meant for tests that have already made a
  // request.
  std::size_t assetFiles() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(container() / "Assets")) n += e.is_regular_file();
    return n;
  }

  larktest::TempDir dir;
};

TEST_F(LocalCloudDatabaseTest, EveryFieldTypeAndTheAssetComeBackAsSaved) {
  auto db = open();
  db->saveZone(zone);
  db->saveZone(zone);  // saving it again changes nothing

  CloudRecord record("BuildArtifact", idOf("artifact-ABC-ipa"));
  // The digits go down to single nanoseconds, so any coarser storage would show. Kept as a double,
  // the time would move in steps of 256 ns at this size.
  const auto date = CloudDate(std::chrono::nanoseconds(1'766'000'000'123'456'789));
  record.set("requestID", std::string("ABC"));
  record.set("count", std::int64_t(-42));
  record.set("ratio", 0.25);
  record.set("createdAt", date);
  // The leading zero would end the value at once if it were handled as a C string.
  record.set("bytes", std::vector<std::uint8_t>{0, 255, 7});
  record.set("file", CloudAsset{file("App.ipa", 5000)});
  auto result = save(*db, {record});
  ASSERT_EQ(result.saveResults.size(), 1u);
  ASSERT_FALSE(result.saveResults[0].error) << result.saveResults[0].error->what();

  const auto fetched = db->fetchRecord(record.recordID);
  EXPECT_EQ(fetched.recordType, "BuildArtifact");
  EXPECT_EQ(*fetched.text("requestID"), "ABC");
  EXPECT_EQ(*fetched.integer("count"), -42);
  EXPECT_EQ(*fetched.real("ratio"), 0.25);
  EXPECT_EQ(*fetched.date("createdAt"), date);
  EXPECT_EQ(*fetched.bytes("bytes"), (std::vector<std::uint8_t>{0, 255, 7}));
  ASSERT_TRUE(fetched.asset("file"));
  // The database hands back a file of its own, inside the container.
  EXPECT_EQ(fetched.asset("file")->fileURL.parent_path(), container() / "Assets");
  EXPECT_EQ(larktest::readText(fetched.asset("file")->fileURL), std::string(5000, 'x'));
  EXPECT_TRUE(fetched.recordChangeTag && !fetched.recordChangeTag->empty());
  EXPECT_TRUE(fetched.creationDate && fetched.modificationDate);
  // The save result holds the record as stored, equal to a fresh fetch, so a caller can go on with
  // it directly.
  EXPECT_EQ(result.saveResults[0].record, fetched);
}

// The same absent record gives zoneNotFound while its zone is missing and unknownItem once the
// zone exists. A fetch throws the error; a save or delete puts it in the result of that record.
TEST_F(LocalCloudDatabaseTest, MissingRecordsAndZones) {
  auto db = open();
  EXPECT_EQ(codeOf([&] { db->fetchRecord(idOf("peer-x")); }), Code::zoneNotFound);
  auto result = save(*db, {peer("peer-x")});
  ASSERT_TRUE(result.saveResults[0].error);
  EXPECT_EQ(result.saveResults[0].error->code(), Code::zoneNotFound);

  db->saveZone(zone);
  EXPECT_EQ(codeOf([&] { db->fetchRecord(idOf("peer-x")); }), Code::unknownItem);
  auto deleted = db->modifyRecords({.recordIDsToDelete = {idOf("peer-x")}});
  ASSERT_TRUE(deleted.deleteResults[0].error);
  EXPECT_EQ(deleted.deleteResults[0].error->code(), Code::unknownItem);
  EXPECT_EQ(deleted.deleteResults[0].recordID, idOf("peer-x"));
}

// Three policies act on one stored record. ifServerRecordUnchanged compares change tags,
// changedKeys merges the given fields into the stored ones, and allKeys replaces the record, so a
// field that is not given disappears.
TEST_F(LocalCloudDatabaseTest, SavePolicies) {
  auto db = open();
  db->saveZone(zone);
  auto first = peer("peer-a");
  first.set("extra", std::string("kept?"));
  save(*db, {first});

  // A record made anew does not carry the stored change tag.
  auto result = save(*db, {peer("peer-a", "Other")}, CloudSavePolicy::ifServerRecordUnchanged);
  ASSERT_TRUE(result.saveResults[0].error);
  EXPECT_EQ(result.saveResults[0].error->code(), Code::serverRecordChanged);
  auto fetched = db->fetchRecord(idOf("peer-a"));
  fetched.set("name", std::string("Edited"));
  result = save(*db, {fetched}, CloudSavePolicy::ifServerRecordUnchanged);
  EXPECT_FALSE(result.saveResults[0].error);
  // The save gave the record a new tag, so the copy in fetched is out of date from here on.
  EXPECT_NE(db->fetchRecord(idOf("peer-a")).recordChangeTag, fetched.recordChangeTag);

  CloudRecord onlyName("Peer", idOf("peer-a"));
  onlyName.set("name", std::string("Changed"));
  save(*db, {onlyName}, CloudSavePolicy::changedKeys);
  auto after = db->fetchRecord(idOf("peer-a"));
  EXPECT_EQ(*after.text("name"), "Changed");
  EXPECT_EQ(*after.text("extra"), "kept?");

  save(*db, {onlyName}, CloudSavePolicy::allKeys);
  EXPECT_FALSE(db->fetchRecord(idOf("peer-a")).text("extra"));
}

// The faulty record stands in the middle on purpose: the one before it and the one after it are
// still saved, and the results keep the order of the request.
TEST_F(LocalCloudDatabaseTest, AFieldOfTheWrongTypeFailsThatRecordOnly) {
  auto db = open();
  db->saveZone(zone);
  // This stores a Peer whose signingKey is bytes; the text in the faulty record then disagrees
  // with it.
  save(*db, {peer("peer-a")});
  auto wrong = peer("peer-b");
  wrong.set("signingKey", std::string("not bytes"));
  auto result = save(*db, {peer("peer-c"), wrong, peer("peer-a", "Renamed")});
  ASSERT_EQ(result.saveResults.size(), 3u);
  EXPECT_FALSE(result.saveResults[0].error);
  ASSERT_TRUE(result.saveResults[1].error);
  EXPECT_EQ(result.saveResults[1].error->code(), Code::invalidArguments);
  EXPECT_EQ(result.saveResults[1].error->recordID(), idOf("peer-b"));
  EXPECT_NE(std::string(result.saveResults[1].error->what()).find("signingKey"), std::string::npos);
  EXPECT_FALSE(result.saveResults[2].error);
  EXPECT_EQ(codeOf([&] { db->fetchRecord(idOf("peer-b")); }), Code::unknownItem);
  EXPECT_EQ(*db->fetchRecord(idOf("peer-a")).text("name"), "Renamed");
  // A record stored under another type is not taken over either.
  CloudRecord other("HiddenMac", idOf("peer-a"));
  EXPECT_EQ(save(*db, {other}).saveResults[0].error->code(), Code::invalidArguments);
}

TEST_F(LocalCloudDatabaseTest, AtomicRequestsSaveAllOrNothing) {
  auto db = open();
  db->saveZone(zone);
  auto wrong = peer("peer-b");
  // A proper Peer is stored first, so the integer name in the request below disagrees with a text
  // name already there.
  save(*db, {peer("peer-x")});
  wrong.set("name", std::int64_t(3));
  auto result = db->modifyRecords(
      {.recordsToSave = {peer("peer-a"), wrong}, .savePolicy = CloudSavePolicy::allKeys, .atomic = true});
  // peer-a is valid and comes first, yet it is refused along with the batch. The culprit keeps its
  // own code, so a caller can tell which record to correct.
  EXPECT_EQ(result.saveResults[0].error->code(), Code::batchRequestFailed);
  EXPECT_EQ(result.saveResults[1].error->code(), Code::invalidArguments);
  EXPECT_EQ(codeOf([&] { db->fetchRecord(idOf("peer-a")); }), Code::unknownItem);
}

TEST_F(LocalCloudDatabaseTest, AssetFilesFollowTheirRecords) {
  auto db = open();
  db->saveZone(zone);
  CloudRecord record("BuildArtifact", idOf("artifact-A-ipa"));
  record.set("file", CloudAsset{file("one.ipa", 100, 'a')});
  save(*db, {record});
  EXPECT_EQ(assetFiles(), 1u);
  record.set("file", CloudAsset{file("two.ipa", 200, 'b')});
  save(*db, {record});
  EXPECT_EQ(assetFiles(), 1u);  // the replaced file is gone
  EXPECT_EQ(larktest::readText(db->fetchRecord(record.recordID).asset("file")->fileURL), std::string(200, 'b'));
  // A fetched record saved again, and under a second name, keeps its content; each has a file of
  // its own, so deleting one leaves the other whole.
  auto fetched = db->fetchRecord(record.recordID);
  // The asset being saved is the stored file itself, so removing the old file before its content
  // has been taken over would lose it.
  save(*db, {fetched});
  EXPECT_EQ(larktest::readText(db->fetchRecord(record.recordID).asset("file")->fileURL), std::string(200, 'b'));
  CloudRecord copy("BuildArtifact", idOf("artifact-B-ipa"));
  copy.set("file", *db->fetchRecord(record.recordID).asset("file"));
  save(*db, {copy});
  EXPECT_EQ(assetFiles(), 2u);
  db->modifyRecords({.recordIDsToDelete = {record.recordID}});
  EXPECT_EQ(larktest::readText(db->fetchRecord(copy.recordID).asset("file")->fileURL), std::string(200, 'b'));
  db->modifyRecords({.recordIDsToDelete = {copy.recordID}});
  EXPECT_EQ(assetFiles(), 0u);
}

// A writer that died between its copy and its commit left files no record names: the next opening
// of the container removes them, and nothing else.
TEST_F(LocalCloudDatabaseTest, AssetFilesNoRecordNamesGoWhenTheContainerIsOpened) {
  {
    // This database is gone at the end of the block, so the one opened below meets the container
    // as a restarted program would.
    auto db = open();
    db->saveZone(zone);
    save(*db, {artifact(100)});
  }
  const auto assets = container() / "Assets";
  // The name decides what may be removed. 32 times 'a' looks like the database's own file; 31
  // characters are too few, and 'g' is not a hexadecimal digit, so those files must stay.
  const auto orphan = assets / (std::string(32, 'a') + ".asset");
  const auto notOurs = {assets / "notes.txt", assets / (std::string(31, 'b') + ".asset"),
                        assets / (std::string(32, 'g') + ".asset")};
  larktest::writeText(orphan, "half a copy");
  for (const auto& f : notOurs) larktest::writeText(f, "not a file the database made");

  auto db = open();
  EXPECT_TRUE(fs::exists(orphan));  // nothing happens before the first request
  db->saveZone(zone);
  EXPECT_FALSE(fs::exists(orphan));
  for (const auto& f : notOurs) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_EQ(larktest::readText(db->fetchRecord(idOf("artifact-A-ipa")).asset("file")->fileURL), std::string(100, 'x'));
}

// Another opening of the container while a copy runs (another process, as the phone stand-in is)
// never takes the half-copied file for a leftover.
TEST_F(LocalCloudDatabaseTest, ACopyInProgressIsNoLeftover) {
  auto writer = open({.progressChunk = 1000});
  writer->saveZone(zone);
  // With steps of 1000 bytes, copying 4500 bytes reports progress several times while the file is
  // still incomplete.
  auto record = artifact(4500);
  bool opened = false;
  std::size_t filesMeanwhile = 0;
  auto result = writer->modifyRecords({.recordsToSave = {record},
                                       .savePolicy = CloudSavePolicy::allKeys,
                                       .perRecordProgress = [&](const CloudRecordID&, double fraction) {
                                         // One look from a second database is enough. At 1.0 the
                                         // copy is complete, and there would be no half-written
                                         // file to mistake.
                                         if (opened || fraction >= 1.0) return;
                                         opened = true;
                                         auto other = open();
                                         // This is the second database's first request, the moment
                                         // at which leftovers are cleared. It runs inside the
                                         // writer's own call, so it must finish without waiting
                                         // for the writer, or neither would get on.
                                         other->saveZone(zone);
                                         filesMeanwhile = assetFiles();
                                       }});
  ASSERT_TRUE(opened);
  EXPECT_EQ(filesMeanwhile, 1u);
  ASSERT_FALSE(result.saveResults[0].error) << result.saveResults[0].error->what();
  EXPECT_EQ(larktest::readText(writer->fetchRecord(record.recordID).asset("file")->fileURL), std::string(4500, 'x'));
}

TEST_F(LocalCloudDatabaseTest, AMissingSourceFileFailsItsRecordAndKeepsTheStoredOne) {
  auto db = open();
  db->saveZone(zone);
  auto record = artifact(100);
  save(*db, {record});
  // No such file was written. The failed save must leave the old fields and the old asset as they
  // were, and the final count of one file shows that no partial copy stays behind.
  record.set("file", CloudAsset{dir / "gone.ipa"});
  auto result = save(*db, {record, peer("peer-a")});
  ASSERT_TRUE(result.saveResults[0].error);
  EXPECT_EQ(result.saveResults[0].error->code(), Code::assetFileNotFound);
  EXPECT_FALSE(result.saveResults[1].error);
  EXPECT_EQ(larktest::readText(db->fetchRecord(record.recordID).asset("file")->fileURL), std::string(100, 'x'));
  EXPECT_EQ(assetFiles(), 1u);
}

TEST_F(LocalCloudDatabaseTest, ATornOrMissingStoredAssetIsReportedAndHarmsNothingElse) {
  auto db = open();
  db->saveZone(zone);
  auto record = artifact(4096);
  save(*db, {record, peer("peer-a")});
  const auto stored = db->fetchRecord(record.recordID).asset("file")->fileURL;

  // The size noted at saving, 4096, no longer fits the 1000 bytes left, and the fetch has to
  // notice this before it hands out the file.
  fs::resize_file(stored, 1000);  // torn
  try {
    db->fetchRecord(record.recordID);
    ADD_FAILURE() << "a torn asset was handed out";
  } catch (const CloudError& e) {
    EXPECT_EQ(e.code(), Code::assetNotAvailable);
    EXPECT_NE(std::string(e.what()).find("incomplete (1000 of 4096 bytes)"), std::string::npos) << e.what();
  }
  // A file that is gone gives the same code as a torn one, and records without that asset can
  // still be fetched.
  fs::remove(stored);
  EXPECT_EQ(codeOf([&] { db->fetchRecord(record.recordID); }), Code::assetNotAvailable);
  EXPECT_EQ(*db->fetchRecord(idOf("peer-a")).text("name"), "Studio");
  // The record can be uploaded again over the damage.
  record.set("file", CloudAsset{file("again.ipa", 10)});
  // The old asset file is already missing here, so replacing it must not fail for want of
  // something to remove.
  EXPECT_FALSE(save(*db, {record}).saveResults[0].error);
  EXPECT_EQ(fs::file_size(db->fetchRecord(record.recordID).asset("file")->fileURL), 10u);
}

TEST_F(LocalCloudDatabaseTest, ACorruptDatabaseFileIsReportedAndLeftAsItWas) {
  fs::create_directories(container());
  // The content has to be garbage and not empty, because SQLite takes an empty file for a new
  // database and would simply fill it.
  const std::string garbage(8192, '\x5a');
  larktest::writeText(container() / "database.sqlite", garbage);
  auto db = open();
  EXPECT_EQ(codeOf([&] { db->saveZone(zone); }), Code::badDatabase);
  EXPECT_EQ(codeOf([&] { db->fetchRecord(idOf("peer-a")); }), Code::badDatabase);
  EXPECT_EQ(codeOf([&] { save(*db, {peer("peer-a")}); }), Code::badDatabase);
  EXPECT_EQ(larktest::readText(container() / "database.sqlite"), garbage);
}

TEST_F(LocalCloudDatabaseTest, DamagedRowsAreReportedNotHandedOut) {
  auto db = open();
  db->saveZone(zone);
  save(*db, {peer("peer-a")});
  // A separate connection alters the row directly, as the database's own requests offer no way to
  // store such a value.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((container() / "database.sqlite").c_str(), &raw), SQLITE_OK);
  // A hostile asset name that would point outside the container.
  ASSERT_EQ(sqlite3_exec(raw, "UPDATE fields SET type = 'asset', value = '../../../etc/passwd' WHERE key = 'name'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  // assetNotAvailable would mean that the name had been accepted and only its file was missing;
  // internalError shows that the row itself was refused.
  EXPECT_EQ(codeOf([&] { db->fetchRecord(idOf("peer-a")); }), Code::internalError);
}

TEST_F(LocalCloudDatabaseTest, AContainerThatCannotBeMade) {
  // A plain file in place of the parent folder stops the container from being made even for root,
  // unlike the permissions used in the next test.
  larktest::writeText(dir / "plain-file", "not a folder");
  auto db = LocalCloudDatabase::create(dir / "plain-file", containerID);
  EXPECT_EQ(codeOf([&] { db->saveZone(zone); }), Code::permissionFailure);
  EXPECT_EQ(codeOf([&] { db->modifyRecords({.recordsToSave = {peer("peer-a")}}); }), Code::permissionFailure);
  EXPECT_EQ(larktest::readText(dir / "plain-file"), "not a folder");
}

TEST_F(LocalCloudDatabaseTest, AContainerThatCannotBeWritten) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
  fs::create_directories(dir / "locked");
  // Read and execute without write: the folder can be entered and listed, but nothing can be
  // created in it.
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  auto db = LocalCloudDatabase::create(dir / "locked", containerID);
  EXPECT_EQ(codeOf([&] { db->saveZone(zone); }), Code::permissionFailure);
  // Once it can be written, the same database works.
  fs::permissions(dir / "locked", fs::perms::owner_all);
  // The earlier failure is not remembered; the same object tries again to set up its container.
  EXPECT_NO_THROW(db->saveZone(zone));

  auto inside = open();
  inside->saveZone(zone);
  save(*inside, {peer("peer-a")});
  // Only the folder loses its write permission. SQLite needs that permission to create its journal
  // beside the database file, so the save fails although the file itself was not changed.
  fs::permissions(container(), fs::perms::owner_read | fs::perms::owner_exec);
  auto reopened = open();
  EXPECT_EQ(codeOf([&] { save(*reopened, {peer("peer-b")}); }), Code::permissionFailure);
  // Restored for the fetch below, and also so that the temporary folder can be cleared away after
  // the test.
  fs::permissions(container(), fs::perms::owner_all);
  EXPECT_EQ(*reopened->fetchRecord(idOf("peer-a")).text("name"), "Studio");
}

TEST_F(LocalCloudDatabaseTest, NamesNeverBecomePaths) {
  // The container name becomes a folder name, so whatever is not a single plain path component is
  // refused by each request, accountStatus included.
  for (const auto* bad : {"", ".", "..", "a/b", "../x"}) {
    EXPECT_FALSE(LocalCloudDatabase::containerFolder(dir.path(), bad)) << bad;
    auto db = LocalCloudDatabase::create(dir.path(), bad);
    EXPECT_EQ(codeOf([&] { db->saveZone(zone); }), Code::badContainer) << bad;
    EXPECT_EQ(codeOf([&] { db->accountStatus(); }), Code::badContainer) << bad;
  }
  auto db = open();
  db->saveZone(zone);
  // A record name, unlike a container name, may hold slashes and quotes. It is only data: the
  // record is found again under exactly this name, and its asset file is not named after it.
  CloudRecord record("BuildArtifact", idOf("../../escape'; DROP TABLE records; --"));
  record.set("file", CloudAsset{file("one.ipa", 10)});
  ASSERT_FALSE(save(*db, {record}).saveResults[0].error);
  EXPECT_EQ(db->fetchRecord(record.recordID).asset("file")->fileURL.parent_path(), container() / "Assets");
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape'; DROP TABLE records; --"));
}

TEST_F(LocalCloudDatabaseTest, TheAccountStatusComesFromTheContainersFile) {
  auto db = open();
  EXPECT_EQ(db->accountStatus(), CloudAccountStatus::available);  // no file yet
  for (auto status :
       {CloudAccountStatus::noAccount, CloudAccountStatus::restricted, CloudAccountStatus::couldNotDetermine,
        CloudAccountStatus::temporarilyUnavailable, CloudAccountStatus::available}) {
    // The status is written while the database is already open, so accountStatus has to read the
    // file at each call; a value kept from the first call would fail here.
    LocalCloudDatabase::setAccountStatus(container(), status);
    EXPECT_EQ(db->accountStatus(), status) << accountStatusName(status);
  }
  // Text that does not parse, a number, an unknown name and an array in place of an object all
  // count as undetermined. Only an absent file means available.
  for (const auto* text : {"not json", R"({"accountStatus": 3})", R"({"accountStatus": "signedOut"})", "[]"}) {
    larktest::writeText(container() / "account.json", text);
    EXPECT_EQ(db->accountStatus(), CloudAccountStatus::couldNotDetermine) << text;
  }
}

TEST_F(LocalCloudDatabaseTest, UploadProgressArrivesInStepsOnTheRequestingThread) {
  auto db = open({.progressChunk = 1000});
  db->saveZone(zone);
  CloudRecord record("BuildArtifact", idOf("artifact-A-ipa"));
  record.set("file", CloudAsset{file("one.ipa", 4500)});
  std::vector<double> fractions;
  std::vector<std::thread::id> threads;
  std::thread::id requester;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  db->enqueue([&] {
    requester = std::this_thread::get_id();
    db->modifyRecords({.recordsToSave = {record},
                       .savePolicy = CloudSavePolicy::allKeys,
                       .perRecordProgress = [&](const CloudRecordID& id, double f) {
                         EXPECT_EQ(id, record.recordID);
                         fractions.push_back(f);
                         threads.push_back(std::this_thread::get_id());
                       }});
    // done is set under the mutex after modifyRecords has returned. The waiting thread sees it
    // under the same mutex, so it can read both vectors without a lock of their own.
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; }));
  // 4500 bytes in steps of 1000 make four full steps and a rest of 500. At least four reports are
  // asked for, which leaves open whether the end is reported separately.
  ASSERT_GE(fractions.size(), 4u);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_EQ(fractions.back(), 1.0);
  // The work ran on the queue's thread and not on the test's; the loop below shows that progress
  // came on that same thread.
  EXPECT_NE(requester, std::this_thread::get_id());
  for (auto t : threads) EXPECT_EQ(t, requester);
}

TEST_F(LocalCloudDatabaseTest, WorkHoldingTheLastReferenceEndsTheDatabaseOnItsQueue) {
  std::atomic<bool> ran = false;
  {
    auto db = open();
    // The lambda has its own reference to the database. The pause lets the block end first, so
    // that this reference becomes the last one. The database is then destroyed on its own queue's
    // thread, where a destructor that joined that thread would be waiting for itself.
    db->enqueue([db, &ran] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      db->saveZone(zone);
      ran = true;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ran && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(ran);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the destructor runs on the queue's thread
  // The zone was saved: a missing record, not a missing zone.
  EXPECT_EQ(codeOf([&] { open()->fetchRecord(idOf("peer-a")); }), Code::unknownItem);
}

// Two processes write into one container at once (as the application and the phone stand-in do).
TEST(LocalCloudDatabaseIntegration, TwoProcessesWritingAtOnceLoseNothing) {
  larktest::TempDir dir;
  // The temporary database is gone at the end of this statement, before the first fork, because an
  // open SQLite connection must not be carried into a child process.
  LocalCloudDatabase::create(dir.path(), containerID)->saveZone(zone);
  constexpr int perProcess = 60;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child answers through its exit status: 0 for all saved, 1 for a refused record, 2 for
      // an exception. A failed GoogleTest check would be noted only in the child's memory and be
      // lost.
      int status = 0;
      // Everything is caught so that the child reaches _exit. If it left the test in another way,
      // it would clean up the temporary folder under the other processes and run the remaining
      // tests as well.
      try {
        auto db = LocalCloudDatabase::create(dir.path(), containerID);
        for (int i = 0; i < perProcess; ++i) {
          auto result =
              db->modifyRecords({.recordsToSave = {peer("peer-" + std::to_string(p) + "-" + std::to_string(i))},
                                 .savePolicy = CloudSavePolicy::allKeys});
          // at throws on an empty result list, so a missing result ends as status 2 and does not
          // pass unnoticed.
          if (result.saveResults.at(0).error) status = 1;
        }
      } catch (...) {
        status = 2;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (auto pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so WIFEXITED is asked first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The process number is part of each record name, so the two writers never share a record and
  // all 2 × 60 = 120 must be found.
  auto db = LocalCloudDatabase::create(dir.path(), containerID);
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < perProcess; ++i)
      EXPECT_NO_THROW(db->fetchRecord(idOf("peer-" + std::to_string(p) + "-" + std::to_string(i))));
}

}  // namespace

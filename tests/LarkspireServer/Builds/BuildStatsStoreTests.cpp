/*
 * Tests a store that keeps one count per build key in a JSON file: which counts it accepts, how
 * the file looks, and what holds when several threads record at once. An accepted count is saved
 * together with the other keys, so the tests prove what was saved by opening a second store on the
 * same path.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "LarkspireServer/Builds/BuildStatsStore.hpp"
#include "Platform/FileSystem.hpp"
#include "tests/support/TestSupport.hpp"

namespace lark {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "11111111-2222-3333-4444-555555555555|App|Debug|device";

class BuildStatsStoreTest : public ::testing::Test {
 protected:
  larktest::TempDir dir;
  fs::path file = dir / "build-stats.json";
};

TEST_F(BuildStatsStoreTest, UnknownKeyIsAbsentAndNothingIsWrittenAtStart) {
  BuildStatsStore store(file);
  EXPECT_FALSE(store.count(kKey));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(BuildStatsStoreTest, SaveRules) {
  struct Case {
    std::int64_t count;
    std::int64_t expected;
    bool rewrites;
  };
  // Zero and negative counts are ignored: 812 stays in memory and on disk. A positive count
  // replaces the old one.
  for (auto c : {Case{0, 812, false}, Case{-5, 812, false}, Case{900, 900, true}}) {
    SCOPED_TRACE(c.count);
    // Written on one line, while the store saves with indentation. Even a save of the same values
    // would change the text, so equal text proves that nothing was written.
    larktest::writeText(file, "{\"" + kKey + "\": 812, \"other|A|B|generic\": 7}");
    auto before = larktest::readText(file);
    BuildStatsStore store(file);
    store.record(c.count, kKey);
    EXPECT_EQ(store.count(kKey), c.expected);
    auto after = larktest::readText(file);
    if (c.rewrites) {
      EXPECT_NE(after, before);
      BuildStatsStore reloaded(file);
      EXPECT_EQ(reloaded.count(kKey), 900);
      EXPECT_EQ(reloaded.count("other|A|B|generic"), 7);  // all keys are written
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

TEST(BuildStatsKey, SeparatesDestinationKinds) {
  auto id = *tw::Uuid::parse("11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(BuildStatsStore::key(id, "App", "Debug", true), kKey);
  EXPECT_EQ(BuildStatsStore::key(id, "App", "Debug", false), "11111111-2222-3333-4444-555555555555|App|Debug|generic");
}

TEST_F(BuildStatsStoreTest, FileIsPrettySortedObject) {
  BuildStatsStore store(file);
  store.record(3, "b");
  store.record(5, "a");
  // The keys are recorded as b, then a, and come out sorted, with two spaces of indentation and no
  // newline at the end.
  EXPECT_EQ(larktest::readText(file), "{\n  \"a\": 5,\n  \"b\": 3\n}");
}

TEST_F(BuildStatsStoreTest, UndecodableFileStartsEmptyAndIsReplacedOnRecord) {
  // Three ways to be unusable: JSON that is not an object, an object whose value is not a number,
  // and text that is not JSON.
  for (std::string text : {"[1,2]", "{\"k\": \"many\"}", "not json"}) {
    SCOPED_TRACE(text);
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    larktest::writeText(file, text);
    BuildStatsStore store(file);
    EXPECT_FALSE(store.count("k"));
    store.record(12, "k");
    BuildStatsStore reloaded(file);
    EXPECT_EQ(reloaded.count("k"), 12);
  }
}

TEST_F(BuildStatsStoreTest, RecordsFromSeveralThreads) {
  BuildStatsStore store(file);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread counts up under its own key, so the last value is 25 however the threads
      // interleave.
      for (int i = 1; i <= 25; ++i) store.record(i, "k" + std::to_string(t));
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(store.count("k" + std::to_string(t)), 25);
}

TEST_F(BuildStatsStoreTest, OverlappingRecordsReachTheFileInOrder) {
  // Every record adds a key of its own, so each save holds more keys than the one before: a file
  // that ever holds fewer keys than earlier had an older table renamed over a newer one.
  BuildStatsStore store(file);
  std::atomic<bool> writing = true;
  std::size_t mostKeys = 0, shrinks = 0;
  std::thread watcher([&] {
    while (writing) {
      // The file does not exist before the first save, so an empty read is skipped.
      auto text = platform::readFile(file);
      if (!text) continue;
      // With exceptions turned off, a failed parse gives a value that is not an object, and the
      // next check skips it.
      auto table = nlohmann::json::parse(*text, nullptr, false);
      if (!table.is_object()) continue;
      if (table.size() < mostKeys) ++shrinks;
      mostKeys = std::max(mostKeys, table.size());
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 1; i <= 50; ++i) store.record(i, "k" + std::to_string(t) + "-" + std::to_string(i));
    });
  for (auto& t : threads) t.join();
  // Cleared after the writers have joined, so the watcher looks on during all their saves. Its
  // plain counters are read only after its own join.
  writing = false;
  watcher.join();
  EXPECT_EQ(shrinks, 0u);
  BuildStatsStore reloaded(file);
  for (int t = 0; t < 8; ++t)
    for (int i = 1; i <= 50; ++i) {
      auto key = "k" + std::to_string(t) + "-" + std::to_string(i);
      // All 400 keys must come back from the file, so no thread's save may have dropped another
      // thread's key.
      EXPECT_EQ(reloaded.count(key), i) << key;
    }
}

}  // namespace
}  // namespace lark

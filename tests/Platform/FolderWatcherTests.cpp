/*
 * Checks which changes a folder watcher reports and when it stops watching. Each test registers a
 * folder with watch, changes something on disk and calls take, which hands over the folders
 * changed since the previous call. The tests need no waiting between the change and take.
 */
#include "Platform/FolderWatcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/TestSupport.hpp"

namespace fs = std::filesystem;
using platform::FolderWatcher;

// Every change of a folder's own entries is reported once, at the next look, and nothing else.
TEST(FolderWatcher, ReportsChangesOfAFoldersOwnEntries) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> change;
    bool reported;
  };
  // Only the folder's own entries count: reading a file changes none of them, and a file added in
  // sub is a change of sub.
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, false},
      {"a file added", [](const fs::path& f) { larktest::writeText(f / "new.log", "n"); }, true},
      {"a file removed", [](const fs::path& f) { fs::remove(f / "a.log"); }, true},
      {"a file renamed in it", [](const fs::path& f) { fs::rename(f / "a.log", f / "b.log"); }, true},
      {"a file written to", [](const fs::path& f) { std::ofstream(f / "a.log", std::ios::app) << "x"; }, true},
      {"a file's date changed",
       [](const fs::path& f) { fs::last_write_time(f / "a.log", fs::file_time_type::clock::now()); }, true},
      {"a file read", [](const fs::path& f) { (void)larktest::readText(f / "a.log"); }, false},
      {"a file added one folder down", [](const fs::path& f) { larktest::writeText(f / "sub" / "x.log", "x"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    larktest::TempDir dir;
    const auto folder = (dir / "watched").string();
    // Both entries are made before watch is called, as creating them afterwards would itself be a
    // change to report.
    larktest::writeText(fs::path(folder) / "a.log", "a");
    fs::create_directories(fs::path(folder) / "sub");
    FolderWatcher watcher;
    ASSERT_TRUE(watcher.watch(folder));
    EXPECT_TRUE(watcher.isWatched(folder));
    c.change(folder);
    const auto changes = watcher.take();
    EXPECT_FALSE(changes.lost);
    EXPECT_EQ(changes.folders.contains(folder), c.reported);
    // take empties what it hands over, yet the folder stays watched, so a caller need not register
    // it again after a change.
    EXPECT_TRUE(watcher.take().folders.empty());
    EXPECT_TRUE(watcher.isWatched(folder));
  }
}

// A folder that goes away or is renamed is reported and no longer watched: its old name is no
// longer its own.
TEST(FolderWatcher, AFolderRemovedOrRenamedIsNoLongerWatched) {
  for (const bool renamed : {false, true}) {
    SCOPED_TRACE(renamed ? "renamed" : "removed");
    larktest::TempDir dir;
    const auto folder = (dir / "watched").string();
    fs::create_directories(folder);
    FolderWatcher watcher;
    ASSERT_TRUE(watcher.watch(folder));
    if (renamed)
      fs::rename(folder, dir / "elsewhere");
    else
      fs::remove(folder);
    EXPECT_TRUE(watcher.take().folders.contains(folder));
    EXPECT_FALSE(watcher.isWatched(folder));
    // A watch tied to the folder itself and not to its name would still fire at the new place;
    // this write shows that it is gone.
    if (renamed) larktest::writeText(dir / "elsewhere" / "x.log", "x");
    EXPECT_TRUE(watcher.take().folders.empty());
  }
}

TEST(FolderWatcher, WatchesOnlyFoldersThatExist) {
  larktest::TempDir dir;
  larktest::writeText(dir / "file", "f");
  FolderWatcher watcher;
  // A refused path leaves no trace: isWatched stays false for it, and the same watcher goes on to
  // accept a real folder below.
  EXPECT_FALSE(watcher.watch((dir / "absent").string()));
  EXPECT_FALSE(watcher.watch((dir / "file").string()));
  EXPECT_FALSE(watcher.isWatched((dir / "absent").string()));

  // Once given up, a folder's changes are not reported.
  const auto folder = dir.path().string();
  ASSERT_TRUE(watcher.watch(folder));
  watcher.unwatch(folder);
  larktest::writeText(dir / "new.log", "n");
  EXPECT_TRUE(watcher.take().folders.empty());
  EXPECT_FALSE(watcher.isWatched(folder));
}

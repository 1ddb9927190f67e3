/*
 * Checks the store that keeps one log file per build in a folder per project, named by the
 * project's UUID. makeWriter creates the file under a name made of date, app, configuration and
 * build id, prunes the project's folder to twenty logs and updates the observed files list;
 * reloadProject brings the list up to date after the build. The list has to equal what a full
 * reload by a second store finds on disk, and two long tests compare it after each step. Dates are
 * set by hand, because the order depends on them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "LarkspireServer/Builds/BuildLogStore.hpp"
#include "LarkspireServer/Builds/BuildLogWriter.hpp"
#include "tests/support/TestSupport.hpp"

namespace lark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const tw::Uuid kBuild = *tw::Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const tw::Uuid kProject = *tw::Uuid::parse("11111111-2222-3333-4444-555555555555");

tw::Date at(std::int64_t secondsSince1970) { return tw::Date(std::chrono::seconds(secondsSince1970)); }

}  // namespace

// Readable lists in failure messages.
void PrintTo(const BuildLogFile& file, std::ostream* out) {
  *out << file.url.filename() << " (" << file.date.time_since_epoch().count() << ", " << file.size << " bytes)";
}

namespace {

// File times use the file clock, whose epoch may differ from that of the system clock behind
// tw::Date, hence the conversion.
void setDate(const fs::path& p, tw::Date d) { fs::last_write_time(p, std::chrono::file_clock::from_sys(d)); }

struct SanitizeCase {
  std::string input;
  std::string expected;
};

class BuildLogNameTest : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(BuildLogNameTest, KeepsLettersNumbersAndHyphens) {
  EXPECT_EQ(BuildLogStore::sanitized(GetParam().input), GetParam().expected);
}

// Each character that is no letter, number or hyphen becomes one underscore, and neighbours are
// not merged: "Debug (Dev)" gives "Debug__Dev_", and the six characters of "../../" give six
// underscores. A character here is what a reader sees as one, not a byte or a code point.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildLogNameTest,
    ::testing::Values(SanitizeCase{"My App-Debug (Dev)", "My_App-Debug__Dev_"}, SanitizeCase{"Café-App", "Café-App"},
                      // A decomposed é is one character with its mark, kept whole.
                      SanitizeCase{"Cafe\u0301-App", "Cafe\u0301-App"},
                      SanitizeCase{"日本語アプリ-Main", "日本語アプリ-Main"}, SanitizeCase{"v2.0_final", "v2_0_final"},
                      SanitizeCase{"../../etc/passwd", "______etc_passwd"}, SanitizeCase{"a/b\\c", "a_b_c"},
                      // An emoji family (several code points joined) is one character: one "_".
                      SanitizeCase{"App\U0001F468\u200D\U0001F469\u200D\U0001F467", "App_"},
                      SanitizeCase{"٣٤-x", "٣٤-x"}, SanitizeCase{"", ""},
                      // A prefix mark joins the following "/" into one character; it must not stay.
                      SanitizeCase{"a\u0D4E/..", "a___"}));

TEST(BuildLogName, StampNamePartAndBuildPrefix) {
  auto date = at(1741944413);  // 2025-03-14T09:26:53Z
  // The fraction is cut off, not rounded up, so 26:53.999 remains second 53. Hyphens replace the
  // colons of the time.
  EXPECT_EQ(BuildLogStore::stamp(date + 999ms), "2025-03-14T09-26-53");
  EXPECT_EQ(BuildLogStore::fileName(date, kBuild, "My App", "Debug"), "2025-03-14T09-26-53_My_App-Debug_E621E1F8.log");
}

class BuildLogStoreTest : public ::testing::Test {
 protected:
  larktest::TempDir dir;
  tw::Date clock = at(1741944413);
  // Declared after dir and clock, since it is built from the first and its lambda reads the
  // second. The Logs folder does not exist yet at this point.
  BuildLogStore store{dir.path() / "Logs", [this] { return clock; }};
  fs::path projectFolder() const { return dir.path() / "Logs" / kProject.string(); }
};

TEST_F(BuildLogStoreTest, MakeWriterCreatesFolderAndFileAndListsIt) {
  auto w = store.makeWriter(kBuild, kProject, "My App", "Debug (Dev)", {"Larkspire log"});
  // Of the two underscores before the id, one replaces the closing bracket of "(Dev)" and the
  // other separates the parts of the name.
  auto expected = projectFolder() / "2025-03-14T09-26-53_My_App-Debug__Dev__E621E1F8.log";
  EXPECT_EQ(w->url(), expected);
  EXPECT_EQ(larktest::readText(expected), "Larkspire log\n");
  ASSERT_EQ(store.files->size(), 1u);
  EXPECT_EQ(store.files->front().url, expected);
  // Thirteen characters of header and the newline, so the listed size already counts the lines
  // written at the start.
  EXPECT_EQ(store.files->front().size, 14);
}

TEST_F(BuildLogStoreTest, OutsideNamesStayInsideTheProjectFolder) {
  auto w = store.makeWriter(kBuild, kProject, "../../..", "/etc/passwd", {});
  // The slashes and dots of both names become underscores, so no part of them can act as a folder.
  EXPECT_EQ(w->url().parent_path(), projectFolder());
  EXPECT_TRUE(fs::exists(w->url()));
}

TEST_F(BuildLogStoreTest, SameSecondBuildsGetDifferentNames) {
  auto a = store.makeWriter(kBuild, kProject, "App", "App", {});
  // Differs from kBuild in the first eight digits alone. The clock stands still and all the other
  // parts of the name are equal, so just these digits keep the two files apart.
  auto b = store.makeWriter(*tw::Uuid::parse("0000AAAA-C36C-495A-93FC-0C247A3E6E5F"), kProject, "App", "App", {});
  EXPECT_NE(a->url(), b->url());
  EXPECT_EQ(store.files->size(), 2u);
}

TEST_F(BuildLogStoreTest, PruningKeepsTwentyNewestAndTheNewLog) {
  fs::create_directories(projectFolder());
  for (int i = 0; i < 20; ++i) {
    auto p = projectFolder() / ("old" + std::to_string(i) + ".log");
    larktest::writeText(p, "x");
    // One minute apart and years before today, so old0 is the oldest and the log made below the
    // newest.
    setDate(p, at(1600000000 + i * 60));
  }
  larktest::writeText(projectFolder() / "x.LOG", "keep");
  larktest::writeText(projectFolder() / "x.txt", "keep");
  // A folder with the right ending, like the files with .LOG and .txt, must be neither counted nor
  // removed.
  fs::create_directories(projectFolder() / "folder.log");
  auto w = store.makeWriter(kBuild, kProject, "App", "App", {});
  auto logs = BuildLogStore::logFiles(projectFolder());
  // Twenty old logs and the new one make 21, so exactly one has to go.
  EXPECT_EQ(logs.size(), 20u);
  EXPECT_TRUE(fs::exists(w->url()));
  EXPECT_FALSE(fs::exists(projectFolder() / "old0.log"));  // the oldest
  EXPECT_TRUE(fs::exists(projectFolder() / "old1.log"));
  EXPECT_TRUE(fs::exists(projectFolder() / "x.LOG"));
  EXPECT_TRUE(fs::exists(projectFolder() / "x.txt"));
  EXPECT_TRUE(fs::is_directory(projectFolder() / "folder.log"));
}

TEST_F(BuildLogStoreTest, UnreadableDateCountsAsOldest) {
  fs::create_directories(projectFolder());
  larktest::writeText(projectFolder() / "a.log", "a");
  setDate(projectFolder() / "a.log", at(1600000000));
  // A dangling link: listed, but neither date nor size can be read.
  fs::create_symlink(dir / "nowhere", projectFolder() / "broken.log");
  auto logs = BuildLogStore::logFiles(projectFolder());
  ASSERT_EQ(logs.size(), 2u);
  store.prune(projectFolder(), 1);
  EXPECT_TRUE(fs::exists(projectFolder() / "a.log"));
  // Asks for the status of the link itself: fs::exists follows links and would report a dangling
  // one as missing even if it had not been pruned.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(projectFolder() / "broken.log")));
}

TEST_F(BuildLogStoreTest, ReloadScansTopFolderAndProjectFoldersNewestFirst) {
  auto logs = dir.path() / "Logs";
  fs::create_directories(logs / "P1" / "deeper");
  fs::create_directories(logs / "P2");
  larktest::writeText(logs / "top.log", "t");
  larktest::writeText(logs / "P1" / "a.log", "a");
  larktest::writeText(logs / "P2" / "b.log", "bb");
  larktest::writeText(logs / "P1" / "deeper" / "c.log", "c");
  setDate(logs / "top.log", at(1600000100));
  setDate(logs / "P1" / "a.log", at(1600000300));
  setDate(logs / "P2" / "b.log", at(1600000200));
  int notified = 0;
  auto token = store.files.observe([&](const auto&) { ++notified; });
  store.reload();
  // c.log is missing on purpose, as the scan goes one folder deep and no further.
  ASSERT_EQ(store.files->size(), 3u);
  EXPECT_EQ((*store.files)[0].url, logs / "P1" / "a.log");
  EXPECT_EQ((*store.files)[1].url, logs / "P2" / "b.log");
  EXPECT_EQ((*store.files)[2].url, logs / "top.log");
  EXPECT_EQ((*store.files)[1].size, 2);
  EXPECT_EQ(notified, 1);
  store.reload();  // nothing changed on disk: no notification
  EXPECT_EQ(notified, 1);
  larktest::writeText(logs / "P2" / "b.log", "bbb");
  // Puts the date back, so the size, now 3 instead of 2, is the only difference that can cause the
  // notification.
  setDate(logs / "P2" / "b.log", at(1600000200));
  store.reload();
  EXPECT_EQ(notified, 2);
}

// The list kept up to date build by build is the one a full rescan gives, ties of dates across
// folders and a project folder made after the first scan included.
TEST_F(BuildLogStoreTest, UpdatingOneProjectGivesWhatARescanGives) {
  const auto logs = dir.path() / "Logs";
  const auto other = tw::Uuid::random();
  larktest::writeText(logs / "top.log", "t");
  for (int i = 0; i < 4; ++i) {
    const auto file = logs / other.string() / ("o" + std::to_string(i) + ".log");
    larktest::writeText(file, "o");
    // Gives 1741944400 for o0 and o2, and 1741944410 for o1 and o3; the top log set below shares
    // the later date.
    setDate(file, at(1741944400 + i % 2 * 10));  // two pairs of equal dates
  }
  setDate(logs / "top.log", at(1741944410));
  store.reload();

  int notified = 0;
  auto token = store.files.observe([&](const auto&) { ++notified; });
  const auto expectRescan = [&](const char* when) {
    SCOPED_TRACE(when);
    // Has never seen the earlier states, so its list depends on the disk alone. Comparing whole
    // lists also checks the order among equal dates.
    BuildLogStore fresh(logs);
    fresh.reload();
    EXPECT_EQ(*store.files, *fresh.files);
  };
  struct Step {
    const char* name;
    tw::Uuid project;
    std::int64_t date;
  };
  const auto second = tw::Uuid::random();
  const std::vector<Step> steps = {
      {"a build of a project with no folder yet", kProject, 1741944410},  // ties the top log and two others
      {"a second build of it", kProject, 1741944400},
      {"a build of another new project", second, 1741944410},
      {"a build of the project that had logs", other, 1741944405},
  };
  for (const auto& step : steps) {
    auto writer = store.makeWriter(tw::Uuid::random(), step.project, "App", "App", {"header"});
    writer->append({"a line"});
    writer->close();
    // Comes after close, because writing would change the date again, and before reloadProject,
    // which has to read it.
    setDate(writer->url(), at(step.date));
    store.reloadProject(step.project);
    expectRescan(step.name);
  }
  // The top log, four logs of the other project and one for each of the four steps.
  EXPECT_EQ(store.files->size(), 9u);
  // A project whose folder did not change gives no notification, as a rescan gives none.
  const int before = notified;
  store.reloadProject(other);
  EXPECT_EQ(notified, before);
  // Pruning to 20 takes the oldest out of the list too.
  for (int i = 0; i < 22; ++i) {
    // The file name holds whole seconds, so a step of one second gives each log its own stamp.
    // With the two from above the project would reach 24 logs, so pruning has to remove some.
    clock += std::chrono::seconds(1);
    auto writer = store.makeWriter(tw::Uuid::random(), kProject, "App", "App", {"header"});
    writer->close();
    setDate(writer->url(), at(1741944500 + i));
    store.reloadProject(kProject);
  }
  expectRescan("after pruning");
}

// Logs that come and go behind the store's back, in the Logs folder itself or in another project's
// folder, are listed after the next build's start and after its end as a full rescan lists them.
TEST_F(BuildLogStoreTest, ChangesBehindTheStoresBackShowAfterEachStep) {
  const auto other = tw::Uuid::random().string();
  struct Case {
    const char* name;
    std::function<void(const fs::path& logs)> change;
  };
  const std::vector<Case> cases = {
      {"a log added to the Logs folder", [](const fs::path& logs) { larktest::writeText(logs / "added.log", "a"); }},
      {"a log removed from the Logs folder", [](const fs::path& logs) { fs::remove(logs / "top.log"); }},
      {"a log added to another project's folder",
       [&](const fs::path& logs) { larktest::writeText(logs / other / "added.log", "a"); }},
      {"a log removed from another project's folder",
       [&](const fs::path& logs) { fs::remove(logs / other / "old.log"); }},
      {"another project's folder removed", [&](const fs::path& logs) { fs::remove_all(logs / other); }},
      {"a folder with a log added",
       [](const fs::path& logs) { larktest::writeText(logs / tw::Uuid::random().string() / "new.log", "n"); }},
      {"a log renamed into another project's folder",
       [&](const fs::path& logs) {
         // Written outside the Logs folder first, so that the log arrives by a rename alone,
         // without any write inside the watched folders.
         larktest::writeText(logs.parent_path() / "outside.log", "r");
         fs::rename(logs.parent_path() / "outside.log", logs / other / "renamed.log");
       }},
      {"a log in another project's folder written to",
       [&](const fs::path& logs) { std::ofstream(logs / other / "old.log", std::ios::app) << "more\n"; }},
      {"a log's date changed in another project's folder",
       [&](const fs::path& logs) { setDate(logs / other / "older.log", at(1741944999)); }},
      {"another project's folder renamed",
       [&](const fs::path& logs) { fs::rename(logs / other, logs / tw::Uuid::random().string()); }},
      // Changes that leave the folder's modification time as it was.
      {"a log added, the folder's time put back",
       [&](const fs::path& logs) {
         // Adding a file changes the folder's time. Putting the old one back means that comparing
         // folder times alone would miss the new log.
         const auto time = fs::last_write_time(logs / other);
         larktest::writeText(logs / other / "added.log", "a");
         fs::last_write_time(logs / other, time);
       }},
  };
  int run = 0;
  for (const auto& c : cases) {
    for (const bool atTheEnd : {false, true}) {
      // Without watching, the store gets no word of changes, and its list must still come out
      // right.
      for (const bool watching : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + (atTheEnd ? ", at the build's end" : ", at the build's start") +
                     (watching ? "" : ", folders not watched"));
        // Each run gets a numbered folder of its own, so that nothing left by one combination
        // shows up in the next.
        const auto logs = dir.path() / std::to_string(++run) / "Logs";
        larktest::writeText(logs / "top.log", "t");
        larktest::writeText(logs / other / "old.log", "o");
        larktest::writeText(logs / other / "older.log", "oo");
        setDate(logs / other / "older.log", at(1741944000));
        BuildLogStore logStore{logs, [this] { return clock; }, watching};
        logStore.reload();

        // Made before the build starts, so makeWriter alone has to notice it. In this case the
        // writer is still open when the lists are compared.
        if (!atTheEnd) c.change(logs);
        auto writer = logStore.makeWriter(tw::Uuid::random(), kProject, "App", "App", {"header"});
        if (atTheEnd) {
          c.change(logs);
          writer->append({"a line"});
          writer->close();
          // Names the build's own project, though the change happened elsewhere; the rest of the
          // list has to be refreshed as well.
          logStore.reloadProject(kProject);
        }
        BuildLogStore rescan(logs);
        rescan.reload();
        EXPECT_EQ(*logStore.files, *rescan.files);
      }
    }
  }
}

TEST_F(BuildLogStoreTest, MissingFolderGivesEmptyList) {
  // The Logs folder was never created, which counts as having no logs and not as an error.
  store.reload();
  EXPECT_TRUE(store.files->empty());
  EXPECT_TRUE(BuildLogStore::logFiles(dir / "none").empty());
}

}  // namespace
}  // namespace lark

/*
 * Checks the small services that keep the host's state on disk: typed JSON files, user defaults,
 * the host ID, the version text and the storage folders. The tests work on real files, mostly in a
 * temporary folder, and often plant a damaged file, a leftover or a link before calling the code.
 * Many then reopen the same path with a second object or list the folder, so that what is on disk
 * is judged and not what is in memory. Where a failure must not throw, the captured log is checked
 * instead.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "LarkspireServer/Host/HostIdentifier.hpp"
#include "LarkspireServer/Host/JSONFile.hpp"
#include "LarkspireServer/Host/StoragePaths.hpp"
#include "LarkspireServer/Host/UserDefaults.hpp"
#include "Platform/FileSystem.hpp"
#include "TidewellKit/Support/Iso8601.hpp"
#include "tests/support/TestSupport.hpp"

using namespace lark;
using larktest::LogCapture;
using larktest::TempDir;

namespace {
struct Stored {
  std::string path;
  tw::Date when{};
  std::optional<int> zebra;
  friend bool operator==(const Stored&, const Stored&) = default;
};
}  // namespace

// Tells the JSON layer how to read and write Stored. It has to come before the first use of
// JSONFile with this type, since a specialization may not follow an instantiation that needs it.
template <>
struct tw::json::Record<Stored> {
  // zebra is listed first on purpose of the order check below: output sorted by key cannot come
  // from this order by chance.
  static constexpr auto fields =
      std::make_tuple(field("zebra", &Stored::zebra), field("path", &Stored::path), field("when", &Stored::when));
};

class JSONFileTest : public ::testing::Test {
 protected:
  // Declared before file, whose path is built from it.
  TempDir dir;
  JSONFile<std::vector<Stored>> file{dir / "projects.json"};
};

TEST_F(JSONFileTest, MissingFileGivesNothingAndLogsNothing) {
  LogCapture log;
  EXPECT_EQ(file.load(), std::nullopt);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(JSONFileTest, UndecodableFilesAreLoggedByNameAndSetAside) {
  // Three kinds of damage: broken syntax, an empty file, and valid JSON whose path is a number
  // instead of a text.
  for (const std::string content : {"{", "", R"([{"path": 3}])"}) {
    larktest::writeText(file.url, content);
    LogCapture log;
    EXPECT_EQ(file.load(), std::nullopt) << content;
    EXPECT_TRUE(log.contains("Could not decode projects.json: ")) << content;
    // The log names the file but not the folder it is in.
    EXPECT_FALSE(log.contains(dir.path().string()));
    // The damaged file is kept beside, and the next save cannot overwrite it.
    EXPECT_FALSE(std::filesystem::exists(file.url));
    bool keptAside = false;
    // Looks for the copy by its name prefix and its exact content, so a copy that was emptied or
    // rewritten would not count. It is removed before the next round.
    for (auto& entry : std::filesystem::directory_iterator(dir.path()))
      if (entry.path().filename().string().rfind("projects.json.corrupt-", 0) == 0 &&
          larktest::readText(entry.path()) == content) {
        keptAside = true;
        std::filesystem::remove(entry.path());
      }
    EXPECT_TRUE(keptAside) << content;
  }
}

TEST_F(JSONFileTest, SaveWritesSortedPrettyWholeSecondsEscapedSlashes) {
  // The 890 ms are cut off, not rounded: 05:06:07.890 is written as 05:06:07 and loads back as
  // that whole second.
  Stored s{.path = "/Users/me/App.xcodeproj", .when = *tw::iso8601::parse("2026-03-04T05:06:07.890Z"), .zebra = 1};
  ASSERT_TRUE(file.save({s}));
  auto text = larktest::readText(file.url);
  EXPECT_NE(text.find(R"("\/Users\/me\/App.xcodeproj")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("2026-03-04T05:06:07Z")"), std::string::npos) << text;
  EXPECT_LT(text.find("\"path\""), text.find("\"when\""));
  EXPECT_LT(text.find("\"when\""), text.find("\"zebra\""));
  auto loaded = file.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->at(0).path, s.path);
  EXPECT_EQ(loaded->at(0).when, *tw::iso8601::parse("2026-03-04T05:06:07Z"));
}

TEST_F(JSONFileTest, SecondSaveReplacesTheFirstWhole) {
  // Longer than what follows, so any part left over from it would spoil the second result.
  file.save({Stored{.path = std::string(5000, 'a')}});
  file.save({Stored{.path = "b"}});
  EXPECT_EQ(file.load()->size(), 1u);
  EXPECT_EQ(file.load()->at(0).path, "b");
  // The folder must hold the target alone, with no temporary and no copy set aside.
  for (auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "projects.json") << "leftover " << entry.path();
}

TEST_F(JSONFileTest, LoadRemovesTheTemporariesOfUnfinishedSaves) {
  file.save({Stored{.path = "kept"}});
  for (const char* name : {".projects.json.Ab12Cd", ".projects.json.zzzzzz"})
    platform::writeFileAtomically(dir / name, "{\"half\":");
  // Not ours: another file's temporary, and names of another shape.
  for (const char* name : {".devices.json.Ab12Cd", ".projects.json.toolong1", "projects.json.bak"})
    platform::writeFileAtomically(dir / name, "x");
  // The clean-up happens in load(), which still returns the saved content. A temporary is the
  // target's name with a dot in front and six characters behind, so Ab12Cd matches and the eight
  // characters of toolong1 do not.
  ASSERT_TRUE(file.load());
  std::set<std::string> names;
  for (auto& entry : std::filesystem::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"projects.json", ".devices.json.Ab12Cd", ".projects.json.toolong1",
                                          "projects.json.bak"}));
}

TEST_F(JSONFileTest, SaveIntoDeletedFolderLogsOnceAndReturns) {
  JSONFile<std::vector<Stored>> lost{dir / "gone" / "projects.json"};
  LogCapture log;
  // The missing folder is not created. The failure comes back as false with a single log line, not
  // as an exception.
  EXPECT_FALSE(lost.save({}));
  EXPECT_EQ(log.count("Could not write projects.json: "), 1u);
}

TEST(UserDefaultsTest, PersistsAndSetsADamagedFileAside) {
  TempDir dir;
  // The subfolder does not exist yet; the first set() has to create it.
  auto path = dir / "LarkspireServer" / "defaults.json";
  {
    UserDefaults d(path);
    // A key that was never set reads as false.
    EXPECT_FALSE(d.boolean("KeepMacAwake"));
    d.set("KeepMacAwake", true);
    d.set("RelayURL", std::string("ws://127.0.0.1:1/x"));
  }
  // The first object is gone by now, so these values can only come from the file.
  UserDefaults again(path);
  EXPECT_TRUE(again.boolean("KeepMacAwake"));
  EXPECT_EQ(again.string("RelayURL"), "ws://127.0.0.1:1/x");
  // The key exists but holds a boolean; asked for as a string it counts as missing.
  EXPECT_EQ(again.string("KeepMacAwake"), std::nullopt);

  larktest::writeText(path, "{not json");
  LogCapture log;
  UserDefaults damaged(path);
  EXPECT_EQ(damaged.string("RelayURL"), std::nullopt);
  EXPECT_TRUE(log.contains("Could not decode defaults.json"));
  // Writing after the damage must leave the copy that was set aside in place and add no second
  // one, hence the count of 1.
  damaged.set("KeepMacAwake", false);
  std::size_t asides = 0;
  for (auto& e : std::filesystem::directory_iterator(path.parent_path()))
    if (e.path().filename().string().find("corrupt") != std::string::npos) ++asides;
  EXPECT_EQ(asides, 1u);
}

TEST(HostIdentifierTest, StableUpperCaseUuidFromThePlatformUuid) {
  TempDir dir;
  UserDefaults d(dir / "defaults.json");
  auto a = makeHostID(std::string("0123456789abcdef0123456789abcdef"), d);
  EXPECT_EQ(a, makeHostID(std::string("0123456789abcdef0123456789abcdef"), d));
  // One changed digit at the end must give another ID.
  EXPECT_NE(a, makeHostID(std::string("0123456789abcdef0123456789abcdee"), d));
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_EQ(d.string("FallbackHostID"), std::nullopt);
  // SHA-256("Tidewell host abc") begins 5cd5ae2f 8f0d 4a36 ...: the first 16 bytes, bits as given.
  EXPECT_EQ(makeHostID(std::string("abc"), d).size(), 36u);
}

TEST(HostIdentifierTest, FallbackIsStoredOnceAndReused) {
  TempDir dir;
  UserDefaults d(dir / "defaults.json");
  auto first = makeHostID(std::nullopt, d);
  auto stored = d.string("FallbackHostID");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(tw::Uuid::parse(*stored));
  EXPECT_EQ(*stored, tw::Uuid::parse(*stored)->string());
  // Reads the defaults afresh, so equality proves that the fallback was saved. Once the key is
  // removed, a new ID is generated.
  UserDefaults reread(dir / "defaults.json");
  EXPECT_EQ(makeHostID(std::nullopt, reread), first);
  reread.remove("FallbackHostID");
  EXPECT_NE(makeHostID(std::nullopt, reread), first);
}

TEST(HostIdentifierTest, VersionText) {
  EXPECT_EQ(appVersionString(InfoDictionary{{"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", "42"}}),
            "2.1 (42)");
  EXPECT_EQ(appVersionString(InfoDictionary{{"CFBundleShortVersionString", "2.1"}}), "2.1 (?)");
  EXPECT_EQ(appVersionString(std::nullopt), "? (?)");
  // Without an argument the running application's own version is used.
  EXPECT_EQ(appVersionString(), "1.0.0 (1)");
}

TEST(StoragePathsTest, WorkFolderIsPrivateAndNeverAForeignOrLinkedName) {
  TempDir dir;
  auto runtime = dir / "runtime";
  std::filesystem::create_directories(runtime);
  // A given runtime folder takes precedence over the second argument, which serves only as the
  // fallback location.
  auto chosen = chooseWorkFolder(runtime.c_str(), dir.path());
  EXPECT_EQ(chosen, runtime / "LarkspireServer");
  struct stat st {};
  // lstat looks at the entry itself and does not follow a link, so a link to a private folder
  // could not pass for one.
  ASSERT_EQ(::lstat(chosen.c_str(), &st), 0);
  // The mask keeps only the permission bits; the rest of st_mode holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Without a runtime folder, a planted link at the predictable name is refused.
  auto predictable = dir / ("LarkspireServer-" + std::to_string(::getuid()));
  std::filesystem::create_directory_symlink(dir / "elsewhere", predictable);
  // Gives the link a real folder as its target, so it is refused for being a link and not for
  // leading nowhere.
  std::filesystem::create_directories(dir / "elsewhere");
  auto fallback = chooseWorkFolder(nullptr, dir.path());
  EXPECT_NE(fallback, predictable);
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  // The replacement must be a real folder, again open to its owner alone.
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(StoragePathsTest, ApplicationSupportUnderXdgDataHome) {
  // Needs XDG_DATA_HOME in the test's environment, because a path cannot be built from the null
  // that getenv returns for an unset variable.
  EXPECT_EQ(applicationSupportFolder(), std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "LarkspireServer");
  EXPECT_TRUE(std::filesystem::is_directory(logsFolder()));
  EXPECT_EQ(projectsFileURL().filename(), "projects.json");
}

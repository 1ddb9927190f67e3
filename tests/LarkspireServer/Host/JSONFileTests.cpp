/*
 * Checks that a JSONFile round-trips a vector of records through one file on disk, and how it
 * behaves when that file is missing, damaged or surrounded by leftovers of earlier saves. Stored
 * is the sample record, and its Record specialization tells the JSON code which fields to read and
 * write. The fixture gives each test its own temporary folder, so a directory listing shows only
 * what that test caused.
 */
#include "LarkspireServer/Host/JSONFile.hpp"

#include <gtest/gtest.h>

#include <set>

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

template <>
struct tw::json::Record<Stored> {
  // zebra stands first here, so finding path, when, zebra in the saved text proves sorting by key,
  // not this order.
  static constexpr auto fields =
      std::make_tuple(field("zebra", &Stored::zebra), field("path", &Stored::path), field("when", &Stored::when));
};

class JSONFileTest : public ::testing::Test {
 protected:
  // Must stay above file, whose initializer builds its path from dir.
  TempDir dir;
  JSONFile<std::vector<Stored>> file{dir / "projects.json"};
};

TEST_F(JSONFileTest, MissingFileGivesNothingAndLogsNothing) {
  LogCapture log;
  EXPECT_EQ(file.load(), std::nullopt);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(JSONFileTest, UndecodableFilesAreLoggedByNameAndSetAside) {
  // A cut-off document, an empty file, and valid JSON whose path is a number: all three count as
  // undecodable.
  for (const std::string content : {"{", "", R"([{"path": 3}])"}) {
    larktest::writeText(file.url, content);
    LogCapture log;
    EXPECT_EQ(file.load(), std::nullopt) << content;
    EXPECT_TRUE(log.contains("Could not decode projects.json: ")) << content;
    // The log names the file only, without its folder.
    EXPECT_FALSE(log.contains(dir.path().string()));
    // The damaged file is kept beside, and the next save cannot overwrite it.
    EXPECT_FALSE(std::filesystem::exists(file.url));
    bool keptAside = false;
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
  // The fraction is dropped, not rounded: 07.890 is saved as 07, so the loaded date differs from
  // s.when.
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
  // The first text is much longer than the second, so writing over it without truncating would
  // leave a tail.
  file.save({Stored{.path = std::string(5000, 'a')}});
  file.save({Stored{.path = "b"}});
  EXPECT_EQ(file.load()->size(), 1u);
  EXPECT_EQ(file.load()->at(0).path, "b");
  for (auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "projects.json") << "leftover " << entry.path();
}

TEST_F(JSONFileTest, LoadRemovesTheTemporariesOfUnfinishedSaves) {
  file.save({Stored{.path = "kept"}});
  // A temporary's name is a dot, the file name, a dot and six characters; the eight in toolong1 do
  // not match.
  for (const char* name : {".projects.json.Ab12Cd", ".projects.json.zzzzzz"})
    platform::writeFileAtomically(dir / name, "{\"half\":");
  // Not ours: another file's temporary, and names of another shape.
  for (const char* name : {".devices.json.Ab12Cd", ".projects.json.toolong1", "projects.json.bak"})
    platform::writeFileAtomically(dir / name, "x");
  ASSERT_TRUE(file.load());
  std::set<std::string> names;
  for (auto& entry : std::filesystem::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"projects.json", ".devices.json.Ab12Cd", ".projects.json.toolong1",
                                          "projects.json.bak"}));
}

TEST_F(JSONFileTest, SaveIntoDeletedFolderLogsOnceAndReturns) {
  // The folder "gone" is never created, so the write has nowhere to go.
  JSONFile<std::vector<Stored>> lost{dir / "gone" / "projects.json"};
  LogCapture log;
  EXPECT_FALSE(lost.save({}));
  EXPECT_EQ(log.count("Could not write projects.json: "), 1u);
}

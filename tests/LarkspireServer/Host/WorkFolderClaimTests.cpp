// The scratch folder at start: what earlier runs left is removed by its exact names, and only
// when no other copy uses the folder.
#include "LarkspireServer/Host/WorkFolderClaim.hpp"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.hpp"

using lark::WorkFolderClaim;
namespace fs = std::filesystem;

namespace {

const std::string buildID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

struct Entry {
  std::string name;
  bool leftover;
  std::function<void(const fs::path&)> make;
};

void folderWithFiles(const fs::path& path) { larktest::writeText(path / "build.xcresult" / "Info.plist", "x"); }
void file(const fs::path& path) { larktest::writeText(path, "{}"); }

std::vector<Entry> entries(const fs::path& outside) {
  return {
      {buildID, true, folderWithFiles},
      {"devicectl-" + buildID + ".json", true, file},
      {"0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9", true, [](const fs::path& p) { fs::create_directories(p); }},
      // Not as we name them.
      {"e621e1f8-c36c-495a-93fc-0c247a3e6e5e", false, folderWithFiles},
      {"E621E1F8C36C495A93FC0C247A3E6E5D", false, folderWithFiles},
      {buildID + ".json", false, file},
      {"devicectl-" + buildID + ".txt", false, file},
      {"devicectl-.json", false, file},
      {"instance-0123456789abcdef.sock", false, file},
      {"notes.txt", false, file},
      // The right name on the wrong kind of entry.
      {"D0D0D0D0-1111-4222-8333-444455556666", false, file},
      {"devicectl-" + std::string("A0D0D0D0-1111-4222-8333-444455556666") + ".json", false,
       [](const fs::path& p) { fs::create_directories(p); }},
      {"B0D0D0D0-1111-4222-8333-444455556666", false,
       [outside](const fs::path& p) { fs::create_directory_symlink(outside, p); }},
  };
}

}  // namespace

TEST(WorkFolderClaimTest, RemovesOnlyWhatEarlierRunsLeftByTheirNames) {
  larktest::TempDir dir;
  const auto folder = dir / "work";
  const auto outside = dir / "outside";
  larktest::writeText(outside / "keep.txt", "mine");
  const auto planted = entries(outside);
  for (const auto& e : planted) e.make(folder / e.name);

  auto claim = WorkFolderClaim::take(folder);
  EXPECT_TRUE(claim.held());
  std::size_t leftovers = 0;
  for (const auto& e : planted) {
    std::error_code ec;
    EXPECT_EQ(fs::symlink_status(folder / e.name, ec).type() == fs::file_type::not_found, e.leftover) << e.name;
    leftovers += e.leftover;
  }
  EXPECT_EQ(claim.removed(), leftovers);
  EXPECT_EQ(larktest::readText(outside / "keep.txt"), "mine");
}

// While another copy holds the folder its builds are there: nothing is removed, and both hold it.
TEST(WorkFolderClaimTest, AFolderInUseIsLeftAlone) {
  larktest::TempDir dir;
  const auto folder = dir / "work";
  fs::create_directories(folder);
  auto running = WorkFolderClaim::take(folder);
  ASSERT_TRUE(running.held());

  folderWithFiles(folder / buildID);
  file(folder / ("devicectl-" + buildID + ".json"));
  auto second = WorkFolderClaim::take(folder);
  EXPECT_TRUE(second.held());
  EXPECT_EQ(second.removed(), 0u);
  EXPECT_TRUE(fs::exists(folder / buildID / "build.xcresult" / "Info.plist"));
  EXPECT_TRUE(fs::exists(folder / ("devicectl-" + buildID + ".json")));

  // Once both have gone, the next start clears the folder.
  { auto gone = std::move(running); }
  { auto gone = std::move(second); }
  EXPECT_EQ(WorkFolderClaim::take(folder).removed(), 2u);
  EXPECT_FALSE(fs::exists(folder / buildID));
}

TEST(WorkFolderClaimTest, AMissingFolderIsNoHold) {
  larktest::TempDir dir;
  auto claim = WorkFolderClaim::take(dir / "missing");
  EXPECT_FALSE(claim.held());
  EXPECT_EQ(claim.removed(), 0u);
}

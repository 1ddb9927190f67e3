/*
 * Checks whole-file reads, atomic writes, the private folder check and the machine ID lookup
 * against real files in a temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Platform/FileSystem.hpp"
#include "Platform/MachineId.hpp"
#include "tests/support/TestSupport.hpp"

using larktest::TempDir;

TEST(FileSystem, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  auto f = dir / "state.json";
  platform::writeFileAtomically(f, std::string_view("first"));
  // Only this write names a mode, so the check below shows that replacing a file also applies the
  // new mode.
  platform::writeFileAtomically(f, std::string_view("second"), 0600);
  EXPECT_EQ(platform::readFile(f), "second");
  struct stat st {};
  ::stat(f.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
  // A missing parent folder is not created; the write throws instead.
  EXPECT_THROW(platform::writeFileAtomically(dir / "missing" / "x", std::string_view("y")), std::system_error);
}

TEST(FileSystem, ReadFileGivesNothingForFoldersAndAbsentFiles) {
  TempDir dir;
  EXPECT_EQ(platform::readFile(dir.path()), std::nullopt);
  EXPECT_EQ(platform::readFile(dir / "absent"), std::nullopt);
}

TEST(FileSystem, PrivateDirectoryRefusesLinks) {
  TempDir dir;
  std::filesystem::create_directories(dir / "target");
  std::filesystem::create_directory_symlink(dir / "target", dir / "link");
  // The link is refused although its target is a real folder, while a path that does not exist yet
  // is accepted.
  EXPECT_FALSE(platform::ensurePrivateDirectory(dir / "link"));
  EXPECT_TRUE(platform::ensurePrivateDirectory(dir / "fresh"));
}

TEST(MachineId, FirstReadableCandidateWithoutLineFeed) {
  TempDir dir;
  // A lone line feed counts as no ID, so the lookup goes past this file to the third candidate.
  larktest::writeText(dir / "empty", "\n");
  larktest::writeText(dir / "id", "4c4c4544004e\n");
  EXPECT_EQ(platform::machineID({(dir / "missing").string(), (dir / "empty").string(), (dir / "id").string()}),
            "4c4c4544004e");
  EXPECT_EQ(platform::machineID({(dir / "missing").string()}), std::nullopt);
}

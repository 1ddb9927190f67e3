/*
 * Checks where the server puts its scratch folder and its lasting files. The scratch folder comes
 * from the runtime folder when one is given, otherwise from the fallback folder, and must end up
 * as a real directory with mode 0700.
 */
#include "LarkspireServer/Host/StoragePaths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/TestSupport.hpp"

using namespace lark;
using larktest::TempDir;

TEST(StoragePathsTest, WorkFolderIsPrivateAndNeverAForeignOrLinkedName) {
  TempDir dir;
  auto runtime = dir / "runtime";
  std::filesystem::create_directories(runtime);
  auto chosen = chooseWorkFolder(runtime.c_str(), dir.path());
  EXPECT_EQ(chosen, runtime / "LarkspireServer");
  struct stat st {};
  ASSERT_EQ(::lstat(chosen.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Without a runtime folder, a planted link at the predictable name is refused.
  auto predictable = dir / ("LarkspireServer-" + std::to_string(::getuid()));
  // The link is made first and its target afterwards, so by the time of the call it leads to a
  // real directory and is not merely dangling.
  std::filesystem::create_directory_symlink(dir / "elsewhere", predictable);
  std::filesystem::create_directories(dir / "elsewhere");
  auto fallback = chooseWorkFolder(nullptr, dir.path());
  EXPECT_NE(fallback, predictable);
  // lstat does not follow links, so S_ISDIR holds only if the chosen name is itself a directory.
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(StoragePathsTest, ApplicationSupportUnderXdgDataHome) {
  EXPECT_EQ(applicationSupportFolder(), std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "LarkspireServer");
  EXPECT_TRUE(std::filesystem::is_directory(logsFolder()));
  EXPECT_EQ(projectsFileURL().filename(), "projects.json");
}

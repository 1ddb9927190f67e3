// Removing a tree the way an unpacked update leaves it.
#include "LarkspireServer/Update/RemoveTree.hpp"

#include <gtest/gtest.h>

#include "tests/LarkspireServer/Update/UpdateTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace fs = std::filesystem;

TEST(RemoveTree, RemovesEverythingAndFollowsNoLink) {
  larktest::TempDir dir;
  const auto outside = dir / "outside";
  larktest::writeText(outside / "keep.txt", "x");
  const auto tree = dir / "tree";
  larktest::writeText(tree / "a" / "b.txt", "b");
  fs::create_directory_symlink(outside, tree / "a" / "link");

  // The four are tree, a, b.txt and the link; the link counts as one entry and its target is left
  // alone.
  EXPECT_EQ(lark::removeTree(tree), 4u);
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  // A path that no longer exists is no error and counts as zero.
  EXPECT_EQ(lark::removeTree(tree), 0u);
  EXPECT_EQ(lark::removeTree(outside / "keep.txt"), 1u);
}

TEST(RemoveTree, RemovesFoldersWithoutWritePermission) {
  larktest::TempDir dir;
  if (updatetest::writesIntoReadOnlyFolders(dir.path())) GTEST_SKIP() << "this process writes into read-only folders";
  const auto tree = dir / "tree";
  larktest::writeText(tree / "locked" / "inner" / "a.txt", "a");
  fs::permissions(tree / "locked" / "inner" / "a.txt", fs::perms(0444));
  fs::permissions(tree / "locked" / "inner", fs::perms(0555));
  // Deleting an entry needs write permission on the folder that holds it, so neither inner nor
  // a.txt can go while these modes stand. The four removed are tree, locked, inner and a.txt.
  fs::permissions(tree / "locked", fs::perms(0555));

  EXPECT_EQ(lark::removeTree(tree), 4u);
  EXPECT_FALSE(fs::exists(tree));
}

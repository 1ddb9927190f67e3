/*
 * Checks what the secret store puts on disk: the modes of its folder and files, the file names it
 * derives from service and account, and the status it gives for a damaged item or a linked folder.
 * Every test works on a store in its own temporary folder.
 */
#include "Platform/FileSecretStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/Platform/SecretBytes.hpp"
#include "tests/support/TestSupport.hpp"

using namespace platform;
using platformtest::bytes;
namespace st = platform::secret_status;

TEST(KeychainFileStore, FolderAndFilesArePrivate) {
  larktest::TempDir dir;
  FileSecretStore store(dir / "Keychain");
  ASSERT_EQ(store.add({.service = "s", .account = "a"}, bytes("k"), std::nullopt), st::success);
  struct stat folder {
  }, file{};
  ASSERT_EQ(::stat((dir / "Keychain").c_str(), &folder), 0);
  // st_mode also carries the file type, which the mask removes.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  auto path = store.fileFor({.service = "s", .account = "a"});
  ASSERT_TRUE(path);
  ASSERT_EQ(::stat(path->c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  // An update may put a new file in place of the old one, so the mode is checked again.
  ASSERT_EQ(store.update({.service = "s", .account = "a"}, bytes("k2")), st::success);
  ASSERT_EQ(::stat(path->c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  // No temporary files are left beside the item.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "Keychain"), {}), 1);
}

TEST(KeychainFileStore, NamesStayInsideTheFolder) {
  larktest::TempDir dir;
  FileSecretStore store(dir / "Keychain");
  // The explicit length of 5 keeps the null byte and the x after it; without it the string would
  // end at "nul".
  for (std::string account :
       std::vector<std::string>{"../escape", "..", ".hidden", "a/b", "a#b", std::string("nul\0x", 5)}) {
    auto path = store.fileFor({.service = "s", .account = account});
    ASSERT_TRUE(path);
    EXPECT_EQ(path->parent_path(), dir / "Keychain") << account;
    EXPECT_NE(path->filename().string()[0], '.');
  }
  // Distinct addresses never share a file.
  EXPECT_NE(store.fileFor({.service = "s#a", .account = "b"}), store.fileFor({.service = "s", .account = "a#b"}));
  // 300 characters are more than the 255 bytes a file name may have on the usual Linux file
  // systems, so no path is given.
  EXPECT_FALSE(store.fileFor({.service = "s", .account = std::string(300, 'x')}));
}

TEST(KeychainFileStore, DamagedItemIsReportedNotGuessed) {
  larktest::TempDir dir;
  FileSecretStore store(dir / "Keychain");
  ASSERT_EQ(store.add({.service = "s", .account = "a"}, bytes("k"), std::nullopt), st::success);
  larktest::writeText(*store.fileFor({.service = "s", .account = "a"}), "{not json");
  SecretItem item;
  // Damage has a status of its own, so a caller can tell it from an absent item.
  EXPECT_EQ(store.find({.service = "s", .account = "a"}, item), st::itemDamaged);
}

TEST(KeychainFileStore, RefusesALinkedFolder) {
  larktest::TempDir dir;
  // The link leads to a folder that exists, so the refusal is about the link and not about a
  // missing target.
  std::filesystem::create_symlink(dir.path(), dir / "link");
  FileSecretStore linked(dir / "link");
  EXPECT_EQ(linked.add({.service = "s", .account = "a"}, bytes("k"), std::nullopt), st::folderUnusable);
}

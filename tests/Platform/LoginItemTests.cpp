/*
 * Runs LoginItem against real folders: enabling writes a desktop entry, disabling deletes it, and
 * isEnabled answers from that entry. The cases also cover the default folder and command, the
 * quoting done by execLine, and a folder that can't be created. All but the default and execLine
 * cases work inside a temporary folder.
 */
#include "Platform/LoginItem.hpp"

#include <gtest/gtest.h>

#include "Platform/FileSystem.hpp"
#include "tests/support/TestSupport.hpp"

namespace platform {
namespace {

TEST(LoginItemTest, EntryIsMadeAndRemoved) {
  larktest::TempDir dir;
  LoginItem item(
      {.command = {"/opt/Larkspire.app/Contents/bin/larkspire-server"}, .autostartFolder = dir / "autostart"});
  EXPECT_FALSE(item.isEnabled());
  item.setEnabled(true);
  EXPECT_TRUE(item.isEnabled());
  auto text = readFile(item.entryFile());
  ASSERT_TRUE(text);
  // The searched text starts at the group header, so it also pins the order of the first keys. The
  // newlines around Exec pin the whole line: an added argument or quote would fail.
  EXPECT_NE(text->find("[Desktop Entry]\nType=Application\nName=Larkspire\n"), std::string::npos);
  EXPECT_NE(text->find("\nExec=/opt/Larkspire.app/Contents/bin/larkspire-server\n"), std::string::npos);
  item.setEnabled(false);
  EXPECT_FALSE(item.isEnabled());
  EXPECT_FALSE(std::filesystem::exists(item.entryFile()));
  item.setEnabled(false);  // already off: no error
}

TEST(LoginItemTest, DefaultsAreTheUsersAutostartFolderAndThisProgram) {
  LoginItem item({});
  EXPECT_EQ(item.entryFile(), configHome() / "autostart" / "app.larkspire.LarkspireServer.desktop");
  item.setEnabled(true);
  // On Linux this link names the running executable, here the test binary. Passing it through
  // execLine keeps the expectation right when the build path needs quoting.
  auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(readFile(item.entryFile())->find("\nExec=" + LoginItem::execLine({self}) + "\n"), std::string::npos);
  // Takes the test program's entry out of the default autostart folder again.
  item.setEnabled(false);
}

TEST(LoginItemTest, HiddenEntryCountsAsOff) {
  larktest::TempDir dir;
  LoginItem item({.command = {"x"}, .autostartFolder = dir.path()});
  // The file exists and is well formed, so isEnabled has to read its content and not just look for
  // it.
  larktest::writeText(item.entryFile(), "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n");
  EXPECT_FALSE(item.isEnabled());
}

TEST(LoginItemTest, ExecLineQuotesWhatNeedsIt) {
  struct Case {
    std::vector<std::string> command;
    std::string expected;
  };
  std::vector<Case> cases{
      {{"/usr/bin/larkspire-server"}, "/usr/bin/larkspire-server"},
      {{"/home/a b/larkspire"}, "\"/home/a b/larkspire\""},
      {{"/x/100%"}, "\"/x/100%%\""},
      {{"/x/$HOME"}, "\"/x/\\\\$HOME\""},
      {{"/x/a\"b"}, "\"/x/a\\\\\"b\""},
      {{"/x/y", "--flag"}, "/x/y --flag"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoginItem::execLine(c.command), c.expected) << c.command[0];
  EXPECT_THROW(LoginItem::execLine({"/x/new\nline"}), std::runtime_error);
  EXPECT_THROW(LoginItem::execLine({}), std::runtime_error);
}

TEST(LoginItemTest, UnwritableFolderFailsWithAText) {
  larktest::TempDir dir;
  // A plain file in the place of a parent folder makes creation fail whatever the user's
  // permissions are, even for root.
  larktest::writeText(dir / "file", "not a folder");
  LoginItem item({.command = {"x"}, .autostartFolder = dir / "file" / "autostart"});
  EXPECT_THROW(item.setEnabled(true), std::runtime_error);
  EXPECT_FALSE(item.isEnabled());
}

}  // namespace
}  // namespace platform

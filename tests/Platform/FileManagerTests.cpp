#include "Platform/FileManager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/TestSupport.hpp"

namespace platform {
namespace {

TEST(FileManagerTest, FileURIEncodesBytesOutsideTheUnreservedSet) {
  EXPECT_EQ(FileManager::fileURI("/home/ada/My App.xcodeproj"), "file:///home/ada/My%20App.xcodeproj");
  EXPECT_EQ(FileManager::fileURI("/a/#b?c%"), "file:///a/%23b%3Fc%25");
  EXPECT_EQ(FileManager::fileURI("/ä"), "file:///%C3%A4");
}

// Without a file manager on the bus the parent folder is opened, passed as one argument.
TEST(FileManagerIntegrationTest, FallsBackToOpeningTheParentFolder) {
  larktest::TempDir dir;
  auto log = dir / "opened";
  auto opener = dir / "fake-open";
  larktest::writeText(opener, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + log.string() + "'\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  FileManager files({.useSessionBus = false, .opener = opener.string()});
  ASSERT_TRUE(files.showItem("/tmp/some folder/App.xcodeproj"));
  for (int i = 0; i < 200 && !std::filesystem::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(larktest::readText(log), "1|/tmp/some folder");

  FileManager missing({.useSessionBus = false, .opener = (dir / "nothing-here").string()});
  EXPECT_FALSE(missing.open("https://larkspire.app"));
}

}  // namespace
}  // namespace platform

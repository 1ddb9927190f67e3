// Unpacking a downloaded update archive, and what it refuses to write.
#include "LarkspireServer/Update/UpdateArchive.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "LarkspireServer/Update/UpdateError.hpp"
#include "tests/LarkspireServer/Update/UpdateTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace fs = std::filesystem;

namespace {

std::string unpackFailure(const std::function<void(updatetest::ZipWriter&)>& entries, const fs::path& folder) {
  fs::create_directories(folder);
  auto zip = folder.parent_path() / "test.zip";
  {
    updatetest::ZipWriter writer(zip);
    entries(writer);
  }
  fs::create_directories(folder);
  try {
    lark::UpdateArchive::extract(zip, folder);
  } catch (const lark::UpdateError& e) {
    EXPECT_EQ(e.kind(), lark::UpdateError::Kind::installFailed);
    return e.what();
  }
  return "";
}

}  // namespace

TEST(UpdateArchive, UnpacksFoldersFilesAndLinks) {
  larktest::TempDir dir;
  auto out = dir / "unpacked";
  auto failure = unpackFailure(
      [](updatetest::ZipWriter& z) {
        z.directory("Larkspire.app/");
        z.file("Larkspire.app/Contents/bin/larkspire-server", "#!/bin/sh\n", 04755);
        z.symlink("Larkspire.app/Contents/bin/res", "../Resources");
        z.file("Larkspire.app/Contents/Resources/a.txt", "a");
      },
      out);
  EXPECT_EQ(failure, "");
  auto program = out / "Larkspire.app/Contents/bin/larkspire-server";
  EXPECT_EQ(larktest::readText(program), "#!/bin/sh\n");
  // The permission bits stay, the set-id bit does not.
  EXPECT_EQ(fs::status(program).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::read_symlink(out / "Larkspire.app/Contents/bin/res"), "../Resources");
}

TEST(UpdateArchive, RefusesEntriesThatLeaveTheFolder) {
  const std::string prefix = "The update could not be installed: The download is not a valid zip archive: ";
  struct Case {
    std::string name;
    std::function<void(updatetest::ZipWriter&)> entries;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"dot dot", [](auto& z) { z.file("Larkspire.app/../../escaped.txt", "x"); },
       "Larkspire.app/../../escaped.txt would be written outside its folder."},
      {"absolute", [](auto& z) { z.file("/tmp/larkspire-escaped.txt", "x"); },
       "/tmp/larkspire-escaped.txt would be written outside its folder."},
      {"link out", [](auto& z) { z.symlink("Larkspire.app/etc", "../../../etc"); },
       "Larkspire.app/etc links outside its folder."},
      {"absolute link", [](auto& z) { z.symlink("Larkspire.app/etc", "/etc"); },
       "Larkspire.app/etc links outside its folder."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    larktest::TempDir dir;
    auto out = dir / "work" / "unpacked";
    EXPECT_EQ(unpackFailure(c.entries, out), prefix + c.reason) << c.name;
    EXPECT_FALSE(fs::exists(dir / "escaped.txt")) << c.name;
  }
  EXPECT_FALSE(fs::exists("/tmp/larkspire-escaped.txt"));

  // Writing through a link that itself stays inside is refused as well.
  larktest::TempDir dir;
  auto through = unpackFailure(
      [](auto& z) {
        z.directory("Larkspire.app/");
        z.symlink("Larkspire.app/a", ".");
        z.file("Larkspire.app/a/b.txt", "x");
      },
      dir / "unpacked");
  EXPECT_TRUE(through.starts_with(prefix)) << through;

  larktest::TempDir damaged;
  larktest::writeText(damaged / "bad.zip", "PK\x03\x04 this is not really a zip");
  fs::create_directories(damaged / "out");
  try {
    lark::UpdateArchive::extract(damaged / "bad.zip", damaged / "out");
    ADD_FAILURE() << "a damaged archive was unpacked";
  } catch (const lark::UpdateError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(prefix)) << e.what();
  }
}

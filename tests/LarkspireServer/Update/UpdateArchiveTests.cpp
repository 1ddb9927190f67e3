// Unpacking a downloaded update archive, and what it refuses to write.
#include "LarkspireServer/Update/UpdateArchive.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "LarkspireServer/Update/UpdateError.hpp"
#include "tests/LarkspireServer/Update/UpdateTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace fs = std::filesystem;

namespace {

// Builds a zip from what the callback writes, unpacks it into the folder and returns the text of
// the UpdateError, or an empty string on success. Any other exception passes through and fails the
// test.
std::string unpackFailure(const std::function<void(updatetest::ZipWriter&)>& entries, const fs::path& folder,
                          const lark::UpdateArchive::Limits& limits = {}) {
  fs::create_directories(folder);
  // The zip lies beside the folder, not in it, so tests that list the folder afterwards see only
  // what the unpacking left.
  auto zip = folder.parent_path() / "test.zip";
  {
    // The inner scope matters: the writer's destructor finishes the archive, and only then can
    // extract() read it.
    updatetest::ZipWriter writer(zip);
    entries(writer);
  }
  fs::create_directories(folder);
  try {
    lark::UpdateArchive::extract(zip, folder, limits);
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
        // The link comes before anything in Resources, so its target does not exist yet when the
        // link is unpacked.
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
  // The first sentence is what UpdateError::installFailed puts before its reason; the rest
  // introduces the archive's own reason.
  const std::string prefix = "The update could not be installed: The download is not a valid zip archive: ";
  struct Case {
    std::string name;
    std::function<void(updatetest::ZipWriter&)> entries;
    std::string reason;
  };
  // The links are judged from the folder they lie in: ../../../etc in Larkspire.app climbs to
  // unpacked, then work, then the temporary folder, two levels too far.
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
        // The link leads to Larkspire.app itself, so a/b.txt would land in Larkspire.app/b.txt,
        // still inside. Only the start of the message is compared, not the exact reason.
        z.symlink("Larkspire.app/a", ".");
        z.file("Larkspire.app/a/b.txt", "x");
      },
      dir / "unpacked");
  EXPECT_TRUE(through.starts_with(prefix)) << through;

  larktest::TempDir damaged;
  // The text starts like a zip entry but breaks off into plain words, and the failure must still
  // arrive as an UpdateError with the usual prefix.
  larktest::writeText(damaged / "bad.zip", "PK\x03\x04 this is not really a zip");
  fs::create_directories(damaged / "out");
  try {
    lark::UpdateArchive::extract(damaged / "bad.zip", damaged / "out");
    ADD_FAILURE() << "a damaged archive was unpacked";
  } catch (const lark::UpdateError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(prefix)) << e.what();
  }
}

// A chain of links that each look harmless on their own: each link is resolved through the ones
// made before it, and all of them once more at the end, when a later link may have changed
// where an earlier one leads. Chains that stay inside are kept.
TEST(UpdateArchive, LinksAreResolvedThroughTheLinksUnpackedWithThem) {
  const std::string prefix = "The update could not be installed: The download is not a valid zip archive: ";
  struct Case {
    std::string name;
    std::function<void(updatetest::ZipWriter&)> entries;
    std::string reason;  // empty: unpacked
  };
  const std::vector<Case> cases = {
      {"through a link to its own folder",
       [](auto& z) {
         z.symlink("Larkspire.app/Contents/a", ".");
         // Read as text, four of the five steps up cancel the four a's and the last ends in
         // Larkspire.app. Since a leads to Contents itself, all five really climb from Contents,
         // past the unpacking folder.
         z.symlink("Larkspire.app/Contents/b", "a/a/a/a/../../../../..");
       },
       "Larkspire.app/Contents/b links outside its folder."},
      {"a link made later changes an earlier one",
       [](auto& z) {
         z.symlink("Larkspire.app/Contents/b", "x/../../..");  // x is no link yet: this leads to the folder
         // Once x leads to Contents, the three steps up in b go to Larkspire.app, unpacked and
         // then work, which is outside. Only the check at the end can notice this, as b was
         // acceptable when it was made.
         z.symlink("Larkspire.app/Contents/x", ".");
       },
       "Larkspire.app/Contents/b links outside its folder."},
      {"through links that stay inside",
       [](auto& z) {
         z.directory("Larkspire.app/Contents/Resources/");
         z.symlink("Larkspire.app/Contents/a", ".");
         // This climbs from Contents/Resources to Contents and then Larkspire.app, so b leads to
         // the app. The next link, c, goes through b and a and arrives at Contents/Resources.
         z.symlink("Larkspire.app/Contents/b", "a/a/Resources/../..");
         z.symlink("Larkspire.app/Contents/c", "b/Contents/a/Resources");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    larktest::TempDir dir;
    auto out = dir / "work" / "unpacked";
    // An empty reason stands for success, so the prefix must not be added to it.
    EXPECT_EQ(unpackFailure(c.entries, out), c.reason.empty() ? "" : prefix + c.reason);
    if (!c.reason.empty()) {
      EXPECT_TRUE(fs::is_empty(out)) << "what was unpacked stays behind";
    }
  }
}

// Bytes, entries and time each have their bound; past one the unpacking stops with its own text,
// what it had written is gone, and what the folder held before stays.
TEST(UpdateArchive, PastALimitTheUnpackingStopsAndRemovesWhatItWrote) {
  const std::string prefix = "The update could not be installed: The download is not a valid zip archive: ";
  // With 1000 bytes, two of these files meet a limit of 2000 exactly. The messages count a KB as
  // 1000 bytes too.
  const std::string kilobyte(1000, 'k');
  struct Case {
    std::string name;
    lark::UpdateArchive::Limits limits;
    std::function<void(updatetest::ZipWriter&)> entries;
    std::string reason;
  };
  // Each case sets just the limits it is about, and the others keep their defaults. A time limit
  // of zero seconds has run out as soon as the work starts.
  const std::vector<Case> cases = {
      {"one file too large",
       {.bytes = 2000},
       [&](auto& z) { z.file("Larkspire.app/big", std::string(3000, 'x')); },
       "it unpacks to more than 2 KB."},
      {"files too large together",
       {.bytes = 2000},
       [&](auto& z) {
         // Each part fits alone; the sum goes 1000, 2000, 3000, and the third part breaks the
         // limit. The bound is therefore on the whole archive, not on a single file.
         for (int i = 0; i < 3; ++i) z.file("Larkspire.app/part" + std::to_string(i), kilobyte);
       },
       "it unpacks to more than 2 KB."},
      {"exactly the limit, then one entry too many",
       {.bytes = 2000, .entries = 4},
       [&](auto& z) {
         // The files add up to exactly 2000 bytes, which is still allowed, and folders add none.
         // Folders do count as entries: c is the fourth and fits, d is the fifth and is refused.
         z.directory("Larkspire.app/");
         z.file("Larkspire.app/a", kilobyte);
         z.file("Larkspire.app/b", kilobyte);
         z.directory("Larkspire.app/c/");
         z.directory("Larkspire.app/d/");
       },
       "it holds more than 4 entries."},
      {"no time left",
       {.time = std::chrono::seconds(0)},
       [&](auto& z) { z.file("Larkspire.app/a", "a"); },
       "unpacking did not finish within 0 seconds."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    larktest::TempDir dir;
    auto out = dir / "work" / "unpacked";
    fs::create_directories(out);
    // This file is there before the unpacking, so the cleanup must tell its own output from what
    // it found.
    larktest::writeText(out / "kept.txt", "before");
    EXPECT_EQ(unpackFailure(c.entries, out, c.limits), prefix + c.reason);
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename());
    // Comparing the whole list shows both that kept.txt survived and that nothing else stayed,
    // Larkspire.app included.
    EXPECT_EQ(left, std::vector<fs::path>{"kept.txt"});
  }

  // Within the limits, to the byte and the entry, all of it is unpacked.
  larktest::TempDir dir;
  auto out = dir / "unpacked";
  // The folder and two files make three entries and 2000 bytes, so both limits are met exactly and
  // neither may trigger.
  EXPECT_EQ(unpackFailure(
                [&](auto& z) {
                  z.directory("Larkspire.app/");
                  z.file("Larkspire.app/a", kilobyte);
                  z.file("Larkspire.app/b", kilobyte);
                },
                out, {.bytes = 2000, .entries = 3}),
            "");
  EXPECT_EQ(larktest::readText(out / "Larkspire.app/b"), kilobyte);
}

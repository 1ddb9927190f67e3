// Packing an app into an .ipa with the stand-in ditto.
#include "LarkspireServer/Builds/IpaPackager.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "LarkspireServer/Host/ProcessRunnerError.hpp"
#include "TidewellKit/Models/BuildError.hpp"
#include "tests/LarkspireServer/Builds/AppBundleFixture.hpp"
#include "tests/support/StandinToolchain.hpp"
#include "tests/support/TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using buildtest::makeApp;
using lark::IpaPackager;
using tw::BuildErrorCode;
using tw::BuildPhase;

// One file or folder as the archive lists it. The defaulted comparison lets a test compare whole
// lists, order and modes included.
struct ZipEntry {
  std::string name;
  std::uint32_t mode;  // the unix mode stored with the entry
  friend bool operator==(const ZipEntry&, const ZipEntry&) = default;
};

// The entries of a zip file, from its central directory.
std::vector<ZipEntry> zipEntries(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Zip numbers are little-endian. Going through uint8_t keeps bytes above 0x7f from being
  // sign-extended: 0x50 0x4b reads as 0x4b50.
  auto u16 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(data[at])) | std::uint32_t(std::uint8_t(data[at + 1])) << 8;
  };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  // The end record sits at the back of the file, so the search runs backwards. Without one the
  // list is empty, and the comparison in the test fails.
  const auto end = data.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) return {};
  // The end record holds the number of entries at offset 10 and the start of the central directory
  // at offset 16.
  const auto count = u16(end + 10);
  std::size_t at = u32(end + 16);
  std::vector<ZipEntry> entries;
  // 46 bytes is the fixed part of a directory header; the bound stops the loop before it reads
  // past a cut-off file.
  for (std::uint32_t i = 0; i < count && at + 46 <= data.size(); ++i) {
    if (u32(at) != 0x02014b50) break;
    // Name, extra field and comment follow the fixed part in this order. All three lengths are
    // needed to find the next header.
    const auto nameLength = u16(at + 28), extra = u16(at + 30), comment = u16(at + 32);
    // The upper half of the external attributes holds the unix mode: 0x81A40000 >> 16 is 0x81A4,
    // which is 0100644.
    entries.push_back({data.substr(at + 46, nameLength), u32(at + 38) >> 16});
    at += 46 + nameLength + extra + comment;
  }
  return entries;
}

class IpaPackagerIntegration : public ::testing::Test {
 protected:
  IpaPackager packager(std::chrono::nanoseconds packTimeout = IpaPackager::defaultPackTimeout) {
    return IpaPackager(lark::ProcessRunner(runtime.background()),
                       {.ditto = toolchain.paths().ditto, .packTimeout = packTimeout});
  }
  // Turns the main loop until the pack ends. An exception of the task comes out of this call, and
  // packFailure relies on that.
  fs::path pack(const fs::path& app, std::chrono::nanoseconds packTimeout = IpaPackager::defaultPackTimeout) {
    return larktest::runAsync(runtime.mainLoop(), packager(packTimeout).makeIPA(app, work));
  }
  // Catches a BuildError and nothing else; other exceptions reach the test. After an unexpected
  // success it records a failure and returns an empty error, so the caller's checks still run.
  tw::BuildError packFailure(const fs::path& app) {
    try {
      pack(app);
    } catch (const tw::BuildError& e) {
      return e;
    }
    ADD_FAILURE() << "the pack succeeded";
    return {};
  }

  // Must stay above work, which is built from it: members are initialised in the order of their
  // declaration.
  larktest::TempDir dir;
  tw::Runtime runtime{2};
  larktest::StandinToolchain toolchain;
  // The blank in the name puts a space into the staging and archive paths, so the argument checks
  // also prove that paths are not split.
  fs::path work = dir / "work dir";
};

TEST_F(IpaPackagerIntegration, PacksPayloadAsTheOnlyTopEntry) {
  const auto app = makeApp(dir / "Build Products", "MyApp.app");
  // Left over from an earlier pack: removed before the copy, and the old archive replaced.
  larktest::writeText(work / "ipa-staging/Payload/Stale.app/x", "old");
  larktest::writeText(work / "MyApp.ipa", "old archive");

  const auto archive = pack(app);
  EXPECT_EQ(archive, work / "MyApp.ipa");
  EXPECT_FALSE(fs::exists(work / "ipa-staging"));
  // The type bits tell the entries apart: 04 is a folder, 010 a file, 012 a symbolic link. Link
  // must be stored as a link and MyApp must keep its executable bit.
  EXPECT_EQ(zipEntries(archive), (std::vector<ZipEntry>{
                                     {"Payload/", 040755},
                                     {"Payload/MyApp.app/", 040755},
                                     {"Payload/MyApp.app/Frameworks/", 040755},
                                     {"Payload/MyApp.app/Info.plist", 0100644},
                                     {"Payload/MyApp.app/Link", 0120755},
                                     {"Payload/MyApp.app/MyApp", 0100755},
                                     {"Payload/MyApp.app/Frameworks/Lib", 0100644},
                                 }));

  // The two command lines, paths as single arguments.
  auto runs = toolchain.invocations();
  // Stops the test here if the count is wrong, as the next lines index both runs.
  ASSERT_EQ(runs.size(), 2u);
  const auto payload = (work / "ipa-staging/Payload").string();
  EXPECT_EQ(runs[0].tool, "ditto");
  EXPECT_EQ(runs[0].executable, toolchain.paths().ditto.string());
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{app.string(), payload + "/MyApp.app"}));
  // --keepParent puts the Payload folder itself into the archive; without it the entries would
  // start at MyApp.app.
  EXPECT_EQ(runs[1].args,
            (std::vector<std::string>{"-c", "-k", "--norsrc", "--keepParent", payload, (work / "MyApp.ipa").string()}));
}

TEST_F(IpaPackagerIntegration, DittoFailures) {
  const auto app = makeApp(dir.path(), "MyApp.app");
  // Matches the copy by its exact arguments and fails it once, so that the next pack gets as far
  // as the archive.
  toolchain.addResponse(
      {{"tool", "ditto"},
       {"args", nlohmann::json::array({app.string(), (work / "ipa-staging/Payload/MyApp.app").string()})},
       {"exit", 1},
       {"times", 1}});
  auto copy = packFailure(app);
  EXPECT_EQ(copy.phase, BuildPhase::packaging);
  EXPECT_EQ(copy.code, BuildErrorCode::internalError);
  // The response has no stderr, so nothing follows the colon.
  EXPECT_EQ(copy.summary, "Copying the app failed: ");

  toolchain.addResponse({{"tool", "ditto"},
                         {"argsPrefix", nlohmann::json::array({"-c"})},
                         {"stderr", "ditto: No space left on device\n"},
                         {"exit", 1},
                         {"times", 1}});
  auto packed = packFailure(app);
  // The line feed at the end of the stderr text is trimmed from the summary.
  EXPECT_EQ(packed.summary, "Creating the .ipa failed: ditto: No space left on device");
  EXPECT_EQ(packed.phase, BuildPhase::packaging);

  // A pack that outlasts its time-out ends with the runner's error.
  toolchain.addResponse({{"tool", "ditto"}, {"argsPrefix", nlohmann::json::array({"-c"})}, {"sleep", 5}});
  // Caught by hand, as packFailure lets a ProcessRunnerError through.
  try {
    pack(app, std::chrono::milliseconds(300));
    ADD_FAILURE() << "the pack succeeded";
  } catch (const lark::ProcessRunnerError& e) {
    EXPECT_EQ(e.kind(), lark::ProcessRunnerError::Case::timedOut);
  }
}

TEST_F(IpaPackagerIntegration, AStagingFolderThatCannotBeMadeFailsWithTheFileSystemError) {
  // A file where the work directory should be: no folder can be made inside it, not even by root.
  larktest::writeText(work, "a file");
  EXPECT_THROW(pack(makeApp(dir.path(), "MyApp.app")), fs::filesystem_error);
}

}  // namespace

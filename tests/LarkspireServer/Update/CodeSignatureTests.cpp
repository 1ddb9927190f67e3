// The bundle signature that stands in for the platform's code signing, and the archive unpacking.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "LarkspireServer/Update/CodeSignature.hpp"
#include "LarkspireServer/Update/UpdateArchive.hpp"
#include "LarkspireServer/Update/UpdateError.hpp"
#include "tests/LarkspireServer/Update/UpdateTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

using lark::CodeSignature;
namespace fs = std::filesystem;

namespace {

const std::string identifier = "app.test.Larkspire";

class CodeSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    updatetest::makeBundle(app, {{"CFBundleIdentifier", identifier}, {"CFBundleShortVersionString", "2.0"}});
    fs::create_directory_symlink("../Resources", app / "Contents" / "bin" / "res");
    CodeSignature::sign(app, identifier, key);
  }
  std::optional<std::string> verify() const { return CodeSignature::verify(app, identifier, key.publicKey()); }

  larktest::TempDir dir;
  fs::path app = dir / "Larkspire.app";
  tw::crypto::Ed25519PrivateKey key;
};

}  // namespace

TEST_F(CodeSignatureTest, AcceptsTheBundleAsSigned) {
  EXPECT_EQ(verify(), std::nullopt);
  auto entries = CodeSignature::scan(app);
  auto link = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.path == "Contents/bin/res"; });
  ASSERT_NE(link, entries.end());
  EXPECT_EQ(link->type, CodeSignature::Entry::Type::link);
}

// Every way a bundle can differ from what was signed, and the reason each gives.
TEST_F(CodeSignatureTest, RefusesWhatDiffers) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"tampered file", [](const fs::path& a) { larktest::writeText(a / "Contents/Resources/readme.txt", "evil\n"); },
       "Contents/Resources/readme.txt was modified."},
      {"mode", [](const fs::path& a) { fs::permissions(a / "Contents/Resources/readme.txt", fs::perms(0777)); },
       "Contents/Resources/readme.txt was modified."},
      {"extra file", [](const fs::path& a) { larktest::writeText(a / "Contents/bin/helper", "#!/bin/sh\n"); },
       "Contents/bin/helper is not covered by the signature."},
      {"missing file", [](const fs::path& a) { fs::remove(a / "Contents/Resources/readme.txt"); },
       "Contents/Resources/readme.txt is missing."},
      {"link out", [](const fs::path& a) { fs::create_symlink("/etc/passwd", a / "Contents/Resources/passwd"); },
       "Contents/Resources/passwd points outside the app."},
      {"link out through a linked folder",
       [](const fs::path& a) { fs::create_symlink("../bin/res/../../..", a / "Contents/Resources/up"); },
       "Contents/Resources/up points outside the app."},
      {"no signature", [](const fs::path& a) { fs::remove(a / "Contents/CodeSignature"); },
       "Contents/CodeSignature is missing."},
      {"edited signature",
       [](const fs::path& a) {
         auto text = larktest::readText(a / "Contents/CodeSignature");
         text.replace(text.find(identifier), identifier.size(), "app.evil.Larkspir");
         larktest::writeText(a / "Contents/CodeSignature", text);
       },
       "The signature does not match the team's key."},
      {"signed by another key",
       [](const fs::path& a) { CodeSignature::sign(a, identifier, tw::crypto::Ed25519PrivateKey()); },
       "The signature does not match the team's key."},
      {"another bundle id", [this](const fs::path& a) { CodeSignature::sign(a, "app.other.App", key); },
       "The signature is for the bundle ID app.other.App."},
  };
  for (const auto& c : cases) {
    fs::remove_all(app);
    SetUp();

    c.change(app);
    EXPECT_EQ(verify(), c.reason) << c.name;
  }
}

TEST(CodeSignature, PublicKeyFromBuildSettings) {
  tw::crypto::Ed25519PrivateKey key;
  auto hex = tw::hexString(key.publicKey().rawRepresentation());
  ASSERT_TRUE(CodeSignature::publicKey(hex));
  EXPECT_EQ(*CodeSignature::publicKey(hex), key.publicKey());
  EXPECT_FALSE(CodeSignature::publicKey(std::string(64, '0')));  // the placeholder is no key
  EXPECT_FALSE(CodeSignature::publicKey("abc"));
  EXPECT_FALSE(CodeSignature::publicKey(std::string(63, 'a') + "g"));
}

TEST(CodeSignature, RefusesToSignSpecialFiles) {
  larktest::TempDir dir;
  updatetest::makeBundle(dir / "Larkspire.app", {{"CFBundleIdentifier", identifier}});
  ASSERT_EQ(::mkfifo((dir / "Larkspire.app/Contents/pipe").c_str(), 0644), 0);
  EXPECT_THROW(CodeSignature::sign(dir / "Larkspire.app", identifier, tw::crypto::Ed25519PrivateKey()),
               CodeSignature::Failure);
}

// ---- unpacking ----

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

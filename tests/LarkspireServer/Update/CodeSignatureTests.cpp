// The bundle signature that stands in for the platform's code signing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "LarkspireServer/Update/CodeSignature.hpp"
#include "tests/LarkspireServer/Update/UpdateTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

using lark::CodeSignature;
namespace fs = std::filesystem;

namespace {

const std::string identifier = "app.test.Larkspire";

// SetUp signs a complete bundle before each test body runs, so a test only has to change something
// and call verify() to see the effect. The key belongs to the fixture, and SetUp can run again
// without changing it.
class CodeSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    updatetest::makeBundle(app, {{"CFBundleIdentifier", identifier}, {"CFBundleShortVersionString", "2.0"}});
    // The target is relative to Contents/bin, so the link leads to Contents/Resources. It has to
    // exist before sign() runs, because anything added later counts as not covered.
    fs::create_directory_symlink("../Resources", app / "Contents" / "bin" / "res");
    CodeSignature::sign(app, identifier, key);
  }
  // No value means the bundle was accepted; otherwise the string is the reason for refusing it.
  std::optional<std::string> verify() const { return CodeSignature::verify(app, identifier, key.publicKey()); }

  // Members are initialised in the order of declaration, and app is built from dir, so dir has to
  // stay first.
  larktest::TempDir dir;
  fs::path app = dir / "Larkspire.app";
  tw::crypto::Ed25519PrivateKey key;
};

}  // namespace

TEST_F(CodeSignatureTest, AcceptsTheBundleAsSigned) {
  EXPECT_EQ(verify(), std::nullopt);
  auto entries = CodeSignature::scan(app);
  // The scan reports the link under its own path relative to the bundle, as a link and not as the
  // folder it leads to.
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
  // The case "link out through a linked folder" needs real link resolution. Read as plain text,
  // ../bin/res/../../.. from Contents/Resources ends at the app itself. But bin/res leads to
  // Contents/Resources, and three steps up from there end in the folder that holds the app.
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
         // The identifier must occur in the signature file, or find() returns npos and replace()
         // throws. The expected reason is the key mismatch, not the bundle ID, so the signature is
         // checked before the identifier it names.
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
    // The bundle is rebuilt for each case so that changes don't add up. It has to be removed
    // first, since SetUp creates a link and that fails where one already exists.
    fs::remove_all(app);
    SetUp();

    c.change(app);
    EXPECT_EQ(verify(), c.reason) << c.name;
  }
}

TEST(CodeSignature, PublicKeyFromBuildSettings) {
  tw::crypto::Ed25519PrivateKey key;
  auto hex = tw::hexString(key.publicKey().rawRepresentation());
  // An assertion that ends the test, because the next line dereferences the optional.
  ASSERT_TRUE(CodeSignature::publicKey(hex));
  EXPECT_EQ(*CodeSignature::publicKey(hex), key.publicKey());
  EXPECT_FALSE(CodeSignature::publicKey(std::string(64, '0')));  // the placeholder is no key
  EXPECT_FALSE(CodeSignature::publicKey("abc"));
  // The length of 64 is right here, so only the last character, which is no hex digit, can cause
  // the refusal.
  EXPECT_FALSE(CodeSignature::publicKey(std::string(63, 'a') + "g"));
}

TEST(CodeSignature, RefusesToSignSpecialFiles) {
  larktest::TempDir dir;
  updatetest::makeBundle(dir / "Larkspire.app", {{"CFBundleIdentifier", identifier}});
  // A named pipe is neither file, folder nor link, and signing throws instead of leaving it out.
  ASSERT_EQ(::mkfifo((dir / "Larkspire.app/Contents/pipe").c_str(), 0644), 0);
  EXPECT_THROW(CodeSignature::sign(dir / "Larkspire.app", identifier, tw::crypto::Ed25519PrivateKey()),
               CodeSignature::Failure);
}

/*
 * Checks what is read from an application bundle: identifier, versions and executable path from
 * its Info.plist, and the bundle that a given path lies in. The first test opens one bundle folder
 * three times, with a full, a sparse and an unreadable plist. The second covers the version text
 * shown to users and what stands in for missing parts.
 */
#include "LarkspireServer/Host/Bundle.hpp"

#include <gtest/gtest.h>

#include "tests/LarkspireServer/Update/UpdateTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

TEST(Bundle, ReadsItsInfoPlist) {
  larktest::TempDir dir;
  auto app = dir / "Larkspire.app";
  updatetest::makeBundle(app, {{"CFBundleIdentifier", "app.test.Larkspire"},
                               {"CFBundleShortVersionString", "1.2"},
                               {"CFBundleVersion", "40"},
                               {"CFBundleExecutable", "larkspire-server"}});
  auto bundle = lark::Bundle::open(app);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->bundleIdentifier(), "app.test.Larkspire");
  EXPECT_EQ(bundle->shortVersion(), "1.2");
  EXPECT_EQ(bundle->buildVersion(), "40");
  EXPECT_EQ(bundle->executableURL(), app / "Contents" / "bin" / "larkspire-server");
  EXPECT_EQ(lark::Bundle::bundleContaining(app / "Contents" / "bin" / "larkspire-server"), app);
  // A path with no application folder above it belongs to no bundle.
  EXPECT_FALSE(lark::Bundle::bundleContaining(dir / "bin" / "larkspire-server"));

  // Missing keys: "0" and no build; a version that is not a text counts as missing.
  larktest::writeText(app / "Contents" / "Info.plist",
                      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
                      "<integer>3</integer></dict></plist>");
  // Opened anew, because the plist on disk has just been replaced.
  auto bare = lark::Bundle::open(app);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->shortVersion(), "0");
  EXPECT_FALSE(bare->buildVersion());
  larktest::writeText(app / "Contents" / "Info.plist", "garbage");
  // An unreadable plist means no bundle at all, whereas missing keys only lead to defaults.
  EXPECT_FALSE(lark::Bundle::open(app));
}

TEST(Bundle, VersionText) {
  using lark::appVersionString;
  using lark::InfoDictionary;
  EXPECT_EQ(appVersionString(InfoDictionary{{"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", "42"}}),
            "2.1 (42)");
  // In this text a missing part becomes "?", while shortVersion() answers "0".
  EXPECT_EQ(appVersionString(InfoDictionary{{"CFBundleShortVersionString", "2.1"}}), "2.1 (?)");
  EXPECT_EQ(appVersionString(std::nullopt), "? (?)");
  // Run from the build tree, the running application's bundle is the build settings'.
  EXPECT_EQ(appVersionString(), "1.0.0 (1)");
}

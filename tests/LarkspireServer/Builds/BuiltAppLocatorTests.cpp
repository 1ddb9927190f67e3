/*
 * Tests the two steps that lead from a finished build to its app: choosing the bundle from the
 * JSON build settings xcodebuild prints, and reading identifier, versions, name and URL schemes
 * from the bundle's Info.plist. Both report trouble as a BuildError that carries the phase the
 * caller passed in. The tests pass different phases to show that it is not fixed.
 */
#include "LarkspireServer/Builds/BuiltAppLocator.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using lark::BuiltAppLocator;
using tw::BuildErrorCode;
using tw::BuildPhase;

// Creates two empty bundle directories, because the locator accepts a product only if it exists on
// disk.
class BuiltAppLocatorSettingsTest : public ::testing::Test {
 protected:
  BuiltAppLocatorSettingsTest() {
    fs::create_directories(dir / "First.app");
    fs::create_directories(dir / "App.app");
  }
  // Gives one entry of the settings array. The build directory is the temporary one, so the
  // expected path is simply that directory plus the product name. Without a wrapper argument the
  // target counts as an app.
  std::string target(const std::string& name, const std::string& product, const std::string& type,
                     const std::string& wrapper = "app") const {
    return nlohmann::json{{"target", name},
                          {"buildSettings",
                           {{"WRAPPER_EXTENSION", wrapper},
                            {"TARGET_BUILD_DIR", dir.path().string()},
                            {"FULL_PRODUCT_NAME", product},
                            {"PRODUCT_TYPE", type}}}}
        .dump();
  }
  static constexpr const char* app = "com.apple.product-type.application";
  static constexpr const char* extension = "com.apple.product-type.app-extension";
  larktest::TempDir dir;
};

TEST_F(BuiltAppLocatorSettingsTest, ChoosesTheAppTarget) {
  struct Case {
    std::string stdOut;
    std::string expected;
  };
  // The cases follow the order of preference: the target named like the scheme, then the first of
  // the application type, then the first with an app wrapper. In the last case App has the right
  // name and type, but its framework wrapper rules it out, so Ext is taken.
  const Case cases[] = {
      // Text before the JSON is skipped.
      {"Resolving package graph\n[" + target("App", "App.app", app) + "]", "App.app"},
      // Named like the scheme wins over an earlier application.
      {"[" + target("First", "First.app", app) + "," + target("App", "App.app", extension) + "]", "App.app"},
      // Else the first application.
      {"[" + target("Ext", "First.app", extension) + "," + target("Main", "App.app", app) + "]", "App.app"},
      // Else the first candidate; a non-app wrapper never is one.
      {"[" + target("App", "First.app", app, "framework") + "," + target("Ext", "First.app", extension) + "]",
       "First.app"},
  };
  for (const auto& c : cases) {
    lark::ProcessResult result{0, c.stdOut, ""};
    EXPECT_EQ(BuiltAppLocator::appFromBuildSettings(result, "App", BuildPhase::installing), dir / c.expected)
        << c.stdOut;
  }
}

TEST_F(BuiltAppLocatorSettingsTest, Failures) {
  struct Case {
    lark::ProcessResult result;
    BuildErrorCode code;
    std::string summary;
    std::optional<std::string> suggestion;
  };
  // The framework wrapper leaves no candidate at all, which is the scheme's fault and not a read
  // error.
  const std::string noApp = "[" + target("Kit", "Kit.framework", "com.apple.product-type.framework", "framework") + "]";
  // Unreadable settings give an internal error that quotes the last line of the error output that
  // is not blank, here "second line", or says "no output" if there is none. Broken JSON and an
  // array without objects count as unreadable even with exit code 0. Readable settings without an
  // app give buildFailed and a suggestion, and a chosen product that is missing on disk is an
  // internal error naming the path.
  const Case cases[] = {
      {{0, "", ""}, BuildErrorCode::internalError, "Could not read build settings: no output", std::nullopt},
      {{65, "", "xcodebuild: error: Scheme App is not configured.\nsecond line\n\n\n"},
       BuildErrorCode::internalError,
       "Could not read build settings: second line",
       std::nullopt},
      {{0, "[{\"target\": 1", ""},
       BuildErrorCode::internalError,
       "Could not read build settings: no output",
       std::nullopt},
      {{0, "[1, 2]", ""}, BuildErrorCode::internalError, "Could not read build settings: no output", std::nullopt},
      {{0,
        "[{\"target\": \"App\", \"buildSettings\": {\"WRAPPER_EXTENSION\": \"app\", \"TARGET_BUILD_DIR\": \"/x\", "
        "\"FULL_PRODUCT_NAME\": \"A.app\", \"N\": 3}}]",
        ""},
       BuildErrorCode::buildFailed,
       "The scheme App does not build an app for this device.",
       "Choose a scheme whose target is an iOS or visionOS application."},
      {{0, noApp, ""},
       BuildErrorCode::buildFailed,
       "The scheme App does not build an app for this device.",
       "Choose a scheme whose target is an iOS or visionOS application."},
      {{0, "[" + target("App", "Missing.app", app) + "]", ""},
       BuildErrorCode::internalError,
       "The built app was not found at " + (dir / "Missing.app").string() + ".",
       std::nullopt},
  };
  for (const auto& c : cases) {
    try {
      BuiltAppLocator::appFromBuildSettings(c.result, "App", BuildPhase::packaging);
      ADD_FAILURE() << "no error for " << c.result.stdOut;
    } catch (const tw::BuildError& e) {
      EXPECT_EQ(e.phase, BuildPhase::packaging);
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.summary, c.summary);
      EXPECT_EQ(e.suggestion, c.suggestion);
    }
  }
}

TEST(BuiltAppLocatorAppInfo, ReadsInfoPlist) {
  larktest::TempDir dir;
  // Writes a bundle whose Info.plist has the given dictionary content and returns the path of the
  // bundle.
  auto plist = [&](const std::string& bundle, const std::string& body) {
    fs::create_directories(dir / bundle);
    larktest::writeText(
        dir / bundle / "Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n");
    return dir / bundle;
  };
  auto info = BuiltAppLocator::readAppInfo(
      plist("Bare.app", "<key>CFBundleIdentifier</key><string>com.x.bare</string>"), BuildPhase::installing);
  // The identifier alone is enough. The version falls back to 1.0, the build number to 1 and the
  // name to the bundle's file name without its extension.
  EXPECT_EQ(info, (tw::BuiltAppInfo{"com.x.bare", "1.0", "1", "Bare", std::nullopt}));

  info = BuiltAppLocator::readAppInfo(
      plist("Named.app",
            "<key>CFBundleIdentifier</key><string>com.x.n</string><key>CFBundleName</key><string>Short</string>"
            "<key>CFBundleShortVersionString</key><string>2.1</string><key>CFBundleVersion</key><integer>7</integer>"
            "<key>CFBundleURLTypes</key><array>"
            "<dict><key>CFBundleURLSchemes</key><array><string>a</string><string></string></array></dict>"
            "<dict><key>CFBundleURLName</key><string>none</string></dict>"
            "<dict><key>CFBundleURLSchemes</key><array><string>b</string><string>a</string></array></dict>"
            "</array>"),
      BuildPhase::installing);
  // The build number is an integer in the plist, not a string, so it counts as absent and the
  // default 1 is used instead of 7. The schemes of all URL types are joined in order: the empty
  // one is dropped, the type without schemes adds nothing, and the repeated a stays.
  EXPECT_EQ(info, (tw::BuiltAppInfo{"com.x.n", "2.1", "1", "Short", std::vector<std::string>{"a", "b", "a"}}));

  info = BuiltAppLocator::readAppInfo(
      plist("Display.app",
            "<key>CFBundleIdentifier</key><string>com.x.d</string><key>CFBundleName</key><string>Short</string>"
            "<key>CFBundleDisplayName</key><string>Demo</string>"
            "<key>CFBundleURLTypes</key><array><dict><key>CFBundleURLName</key><string>x</string></dict></array>"),
      BuildPhase::installing);
  // The display name goes before the bundle name, which in turn goes before the file name.
  EXPECT_EQ(info.name, "Demo");
  // URL types that name no scheme give an absent list, not an empty one.
  EXPECT_FALSE(info.urlSchemes);

  // The identifier has no fallback: it has to be there and has to be a string.
  for (const auto& [bundle, body] : std::vector<std::pair<std::string, std::string>>{
           {"NoID.app", "<key>CFBundleName</key><string>x</string>"},
           {"NumberID.app", "<key>CFBundleIdentifier</key><integer>1</integer>"}}) {
    try {
      BuiltAppLocator::readAppInfo(plist(bundle, body), BuildPhase::packaging);
      ADD_FAILURE() << bundle;
    } catch (const tw::BuildError& e) {
      EXPECT_EQ(e.code, BuildErrorCode::internalError);
      EXPECT_EQ(e.phase, BuildPhase::packaging);
      EXPECT_EQ(e.summary, "Could not read Info.plist of " + bundle + ".");
    }
  }
  fs::create_directories(dir / "Garbage.app");
  larktest::writeText(dir / "Garbage.app" / "Info.plist", "not a property list");
  // A plist that cannot be parsed and a bundle that does not exist end in the same error type, so
  // callers need one handler.
  EXPECT_THROW(BuiltAppLocator::readAppInfo(dir / "Garbage.app", BuildPhase::packaging), tw::BuildError);
  EXPECT_THROW(BuiltAppLocator::readAppInfo(dir / "Missing.app", BuildPhase::packaging), tw::BuildError);
}

TEST(BuiltAppLocatorAppInfo, AStringWithANulByteIsAnUnreadableInfoPlistNotAnAbort) {
  // Binary property lists (the fuzz target's crashing inputs) whose strings carry a NUL byte.
  larktest::TempDir dir;
  for (const char* name : {"nul-in-identifier.plist", "nul-in-name.plist"}) {
    const auto app = dir / (std::string(name) + ".app");
    fs::create_directories(app);
    // The inputs come from the source tree through a path fixed at compile time, so the test needs
    // that tree when it runs.
    fs::copy_file(fs::path(LARKSPIRE_SOURCE_DIR) / "fuzz" / "InfoPlist" / "crashes" / name, app / "Info.plist");
    try {
      BuiltAppLocator::readAppInfo(app, BuildPhase::installing);
      ADD_FAILURE() << name;
    } catch (const tw::BuildError& e) {
      // The error is the same as for a missing identifier. An exception of another type would get
      // past this handler and fail the test.
      EXPECT_EQ(e.code, BuildErrorCode::internalError);
      EXPECT_EQ(e.summary, "Could not read Info.plist of " + app.filename().string() + ".");
    }
  }
}

}  // namespace

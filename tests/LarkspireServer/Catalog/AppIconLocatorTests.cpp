/*
 * Checks how an app icon is found and turned into a small PNG, either from a built app bundle or
 * from the icon sets in a project's sources. The tests go from the bottom up: scaling one file,
 * choosing the widest file, reading an app's Info.plist, scoring the entries of a Contents.json,
 * walking folders for icon sets, and last the whole search for a project or workspace. Most of
 * them write their files into a temporary folder, and a few use the shared fixtures. Images get
 * distinct widths or colours, so the decoded thumbnail tells which source file was chosen.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <zlib.h>

#include "LarkspireServer/Catalog/AppIconLocator.hpp"
#include "LarkspireServer/Catalog/PngImage.hpp"
#include "LarkspireServer/Catalog/Project.hpp"
#include "tests/LarkspireServer/Catalog/CatalogTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

using namespace lark;
using namespace catalogtest;
using larktest::TempDir;
namespace fs = std::filesystem;

namespace {

// A missing or undecodable thumbnail is recorded as a failure and gives an empty image instead of
// reading an empty optional. EXPECT is needed because the fatal ASSERT macros work only in
// functions that return void.
PngImage decodeBytes(const std::optional<tw::Bytes>& png) {
  EXPECT_TRUE(png.has_value());
  if (!png) return {};
  auto image = PngImage::decode(*png);
  EXPECT_TRUE(image.has_value());
  return image.value_or(PngImage{});
}

// The colour of the pixel in the middle of an image.
Rgba centre(const PngImage& image) {
  // Rows are stored one after another with 4 bytes per pixel. For 180 by 90 this is (45 * 180 +
  // 90) * 4 = 32760. The cast makes the product 64 bits wide on 64-bit platforms before it can
  // overflow.
  auto i = (std::size_t(image.height / 2) * image.width + image.width / 2) * 4;
  return {image.rgba[i], image.rgba[i + 1], image.rgba[i + 2], image.rgba[i + 3]};
}

// The body goes into the top-level dict unescaped, so it has to be well-formed key and value
// elements.
void writeXmlPlist(const fs::path& path, const std::string& body) {
  writeFile(path, R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)" +
                      body + "</dict></plist>\n");
}

// Takes the entries joined by commas, without the brackets, so a test can also pass something that
// is not an object.
std::string iconSetJson(const std::string& images) {
  return R"({"images": [)" + images + R"(], "info": {"version": 1}})";
}

Project projectAt(const fs::path& path, ProjectKind kind) {
  return Project{.id = tw::Uuid::random(), .path = path.string(), .displayName = path.stem().string(), .kind = kind};
}

}  // namespace

// ---- thumbnails ----

TEST(PngThumbnail, FitsTheLongerSideInto180PixelsAndNeverEnlarges) {
  TempDir dir;
  // The longer side becomes 180 and the other follows in proportion: 1024 by 512 gives 512 * 180 /
  // 1024 = 90. For 2000 by 3 the short side would be 0.27 and is raised to 1, as an image cannot
  // have a height of 0. Images that already fit keep their size.
  struct Case {
    std::uint32_t width, height, expectedWidth, expectedHeight;
  } cases[] = {{1024, 1024, 180, 180}, {1024, 512, 180, 90}, {300, 900, 60, 180}, {180, 180, 180, 180},
               {100, 50, 100, 50},     {1, 1, 1, 1},         {2000, 3, 180, 1}};
  for (const auto& c : cases) {
    auto file = dir / ("image-" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".png");
    writePng(file, c.width, c.height, {10, 200, 30});
    auto thumbnail = decodeBytes(AppIconLocator::pngThumbnail(file));
    EXPECT_EQ(thumbnail.width, c.expectedWidth) << file;
    EXPECT_EQ(thumbnail.height, c.expectedHeight) << file;
    auto colour = centre(thumbnail);
    EXPECT_EQ(colour.g, 200) << file;
  }
}

TEST(PngThumbnail, AveragesFineDetailInsteadOfPickingPixels) {
  // A one-pixel checkerboard: a sampling scaler gives black or white, a filtering one grey.
  TempDir dir;
  auto image = solidImage(1000, 1000, {});
  // Sets every second pixel to white. Only the three colour bytes are written, so alpha keeps the
  // value from solidImage. At 1000 to 180 each thumbnail pixel covers about 5.6 source pixels each
  // way, so its average lies close to 127.5.
  for (std::uint32_t y = 0; y < 1000; ++y)
    for (std::uint32_t x = 0; x < 1000; ++x)
      if ((x + y) % 2) std::fill_n(image.rgba.begin() + (std::size_t(y) * 1000 + x) * 4, 3, std::uint8_t(255));
  platform::writeFileAtomically(dir / "checker.png", *image.encode());
  auto thumbnail = decodeBytes(AppIconLocator::pngThumbnail(dir / "checker.png"));
  ASSERT_EQ(thumbnail.width, 180u);
  for (std::size_t i = 0; i < thumbnail.rgba.size(); i += 4) {
    ASSERT_NEAR(thumbnail.rgba[i], 128, 8) << "pixel " << i / 4;
    ASSERT_EQ(thumbnail.rgba[i + 3], 255);
  }
}

TEST(PngThumbnail, TransparentPixelsDoNotBleedTheirColour) {
  // Left half opaque blue, right half fully transparent "red": no red may appear at the seam.
  TempDir dir;
  // The transparent half still stores red in its colour bytes. Averaging the channels without
  // regard to alpha would mix that red into visible pixels at the seam; weighting by alpha gives
  // it no share.
  auto image = solidImage(400, 400, {255, 0, 0, 0});
  for (std::uint32_t y = 0; y < 400; ++y)
    for (std::uint32_t x = 0; x < 200; ++x) {
      auto* p = image.rgba.data() + (std::size_t(y) * 400 + x) * 4;
      p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 255;
    }
  platform::writeFileAtomically(dir / "half.png", *image.encode());
  auto thumbnail = decodeBytes(AppIconLocator::pngThumbnail(dir / "half.png"));
  // Fully transparent pixels are left out, since their colour cannot be seen. The limit of 2
  // leaves room for rounding.
  for (std::size_t i = 0; i < thumbnail.rgba.size(); i += 4)
    if (thumbnail.rgba[i + 3] > 0) {
      ASSERT_LE(thumbnail.rgba[i], 2) << "pixel " << i / 4;
    }
}

TEST(PngThumbnail, UnreadableOrHugeImagesGiveNothing) {
  TempDir dir;
  writeFile(dir / "text.png", "not an image");
  EXPECT_FALSE(AppIconLocator::pngThumbnail(dir / "text.png"));
  EXPECT_FALSE(AppIconLocator::pngThumbnail(dir / "missing.png"));

  // A header that claims 60000 by 60000 pixels is refused before anything is allocated for it.
  auto png = *solidImage(2, 2, {}).encode();
  // Writes a number with its highest byte first, as PNG stores it: 60000 becomes 00 00 EA 60.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = std::uint8_t(v >> (24 - 8 * i));
  };
  // After the 8-byte signature and the chunk's length and type, the IHDR data starts at 16 with
  // the width, followed by the height at 20. At 4 bytes per pixel the claimed image would need
  // 14.4 GB.
  put32(16, 60000);
  put32(20, 60000);
  // The checksum at 29 covers the 4 type bytes and 13 data bytes from 12 on, so it has to be
  // computed after both sizes are set. With the old one the header would count as damaged, and the
  // size limit would not be what is tested.
  put32(29, std::uint32_t(crc32(0, png.data() + 12, 17)));
  platform::writeFileAtomically(dir / "huge.png", png);
  auto size = PngImage::readSize(dir / "huge.png");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 60000u);
  EXPECT_FALSE(PngImage::decode(dir / "huge.png"));
  EXPECT_FALSE(AppIconLocator::pngThumbnail(dir / "huge.png"));
}

TEST(WidestImage, TakesTheStrictlyWiderFileAndKeepsTheEarlierOnTies) {
  TempDir dir;
  writePng(dir / "a.png", 120, 120);
  // Only the width counts: this 10-pixel-high strip ties with the square c.png, and whichever is
  // listed first wins.
  writePng(dir / "b.png", 152, 10);
  writePng(dir / "c.png", 152, 152);
  writeFile(dir / "broken.png", "x");
  EXPECT_EQ(AppIconLocator::widestImage({}), std::nullopt);
  EXPECT_EQ(AppIconLocator::widestImage({dir / "a.png", dir / "b.png", dir / "c.png"}), dir / "b.png");
  EXPECT_EQ(AppIconLocator::widestImage({dir / "c.png", dir / "b.png"}), dir / "c.png");
  // Unreadable files count as width 0, so they lose to anything and win only alone.
  EXPECT_EQ(AppIconLocator::widestImage({dir / "broken.png", dir / "a.png"}), dir / "a.png");
  EXPECT_EQ(AppIconLocator::widestImage({dir / "broken.png", dir / "missing.png"}), dir / "broken.png");
}

// ---- built apps ----

TEST(BuiltAppIcon, BinaryInfoPlistNamesTheIconsAndTheWidestMatchingFileWins) {
  // Demo.app: AppIcon60x60@2x.png (120 px, red), AppIcon76x76@2x~ipad.PNG (152 px, green) and a
  // wider LaunchBackground.png (400 px) that no prefix names.
  auto thumbnail = decodeBytes(AppIconLocator::iconPNGOfBuiltApp(fixtures() / "Built/Demo.app"));
  // The width tells the files apart: the red icon would give 120, and the launch image would be
  // scaled from 400 to 180. It also shows that the upper-case PNG extension is accepted.
  EXPECT_EQ(thumbnail.width, 152u);
  auto colour = centre(thumbnail);
  EXPECT_EQ(colour.g, 255);
  EXPECT_EQ(colour.r, 0);
}

TEST(BuiltAppIcon, IconNameAloneFromAnXmlInfoPlist) {
  TempDir dir;
  auto app = dir / "App.app";
  writeXmlPlist(app / "Info.plist", R"(<key>CFBundleIcons</key><dict><key>CFBundlePrimaryIcon</key><dict>
      <key>CFBundleIconName</key><string>AppIcon</string></dict></dict>)");
  writePng(app / "AppIcon60x60@2x.png", 120, 120, {255, 0, 0});
  writePng(app / "AppIcon76x76@2x.png", 152, 152, {0, 0, 255});
  // This is the widest file, but its lower-case name does not match the AppIcon prefix. Had it
  // been chosen, the thumbnail would be 180 wide.
  writePng(app / "appicon-lower.png", 300, 300);
  auto thumbnail = decodeBytes(AppIconLocator::iconPNGOfBuiltApp(app));
  EXPECT_EQ(thumbnail.width, 152u);
  EXPECT_EQ(centre(thumbnail).b, 255);
}

TEST(BuiltAppIcon, TopLevelIconFilesAndLargeIconsAreScaled) {
  TempDir dir;
  auto app = dir / "Old.app";
  writeXmlPlist(app / "Info.plist", "<key>CFBundleIconFiles</key><array><string>Icon</string></array>");
  writePng(app / "Icon-1024.png", 1024, 1024, {0, 0, 255});
  auto thumbnail = decodeBytes(AppIconLocator::iconPNGOfBuiltApp(app));
  EXPECT_EQ(thumbnail.width, 180u);
  EXPECT_EQ(thumbnail.height, 180u);
}

TEST(BuiltAppIcon, NothingWithoutIconKeysMatchingFilesOrAReadableDictionary) {
  TempDir dir;
  auto noKeys = dir / "NoKeys.app";
  writeXmlPlist(noKeys / "Info.plist", "<key>CFBundleName</key><string>X</string>");
  // A file with a likely name is not enough; without icon keys in the Info.plist no name is
  // guessed.
  writePng(noKeys / "AppIcon.png", 60, 60);
  EXPECT_FALSE(AppIconLocator::iconPNGOfBuiltApp(noKeys));

  auto noFiles = dir / "NoFiles.app";
  writeXmlPlist(noFiles / "Info.plist", "<key>CFBundleIconFiles</key><array><string>AppIcon</string></array>");
  writePng(noFiles / "Other.png", 60, 60);
  // This matches the prefix but is not a PNG, while Other.png is a PNG that no prefix names.
  writeFile(noFiles / "AppIcon.jpg", "x");
  EXPECT_FALSE(AppIconLocator::iconPNGOfBuiltApp(noFiles));

  // A valid property list whose root is an array, so there is no dictionary to look the keys up
  // in.
  auto notDict = dir / "Array.app";
  writeFile(notDict / "Info.plist",
            R"(<?xml version="1.0"?><plist version="1.0"><array><string>AppIcon</string></array></plist>)");
  writePng(notDict / "AppIcon.png", 60, 60);
  EXPECT_FALSE(AppIconLocator::iconPNGOfBuiltApp(notDict));

  auto garbage = dir / "Garbage.app";
  writeFile(garbage / "Info.plist", "\x01\x02 not a plist");
  EXPECT_FALSE(AppIconLocator::iconPNGOfBuiltApp(garbage));
  EXPECT_FALSE(AppIconLocator::iconPNGOfBuiltApp(dir / "Missing.app"));
}

TEST(BuiltAppIcon, MixedIconFileArraysAndLinksAreNotFollowed) {
  TempDir dir;
  auto app = dir / "Mixed.app";
  // An array holding anything but strings counts as absent.
  writeXmlPlist(app / "Info.plist",
                "<key>CFBundleIconFiles</key><array><string>AppIcon</string><integer>3</integer></array>");
  writePng(app / "AppIcon.png", 60, 60);
  EXPECT_FALSE(AppIconLocator::iconPNGOfBuiltApp(app));

  auto linked = dir / "Linked.app";
  writeXmlPlist(linked / "Info.plist", "<key>CFBundleIconFiles</key><array><string>AppIcon</string></array>");
  writePng(dir / "outside.png", 60, 60);
  // The link has a matching name and leads to a valid PNG, so being a link is the only thing that
  // rules it out.
  fs::create_symlink(dir / "outside.png", linked / "AppIcon.png");
  EXPECT_FALSE(AppIconLocator::iconPNGOfBuiltApp(linked));
}

// ---- icon sets ----

TEST(ImageCandidate, ReadsSizeScaleAndPreference) {
  TempDir dir;
  writePng(dir / "i.png", 4, 4);
  // The score is the declared size times the scale, 83.5 * 2 = 167, and not the real size of the
  // file, which is 4 by 4 here. A missing or unreadable scale counts as 1, and a size that is no
  // string or holds no number gives 0. The leading x marks in "xx40x40" are passed over, so it
  // scores 40 * 2 = 80. An appearances key rules the entry out even when its list is empty, as
  // does a file name that is not a string, has no file or contains a folder.
  struct Case {
    const char* entry;
    std::optional<double> score;
    bool preferred;
  } cases[] = {
      {R"({"filename": "i.png", "size": "60x60", "scale": "3x", "idiom": "iphone"})", 180, true},
      {R"({"filename": "i.png", "size": "83.5x83.5", "scale": "2x", "idiom": "ipad"})", 167, true},
      {R"({"filename": "i.png", "size": "1024x1024", "idiom": "ios-marketing"})", 1024, true},
      {R"({"filename": "i.png", "size": "xx40x40", "scale": "2x", "idiom": "universal", "platform": "ios"})", 80, true},
      {R"({"filename": "i.png", "size": "512x512", "scale": "2x", "idiom": "mac"})", 1024, false},
      {R"({"filename": "i.png", "size": "1024x1024", "idiom": "universal", "platform": "watchos"})", 1024, false},
      {R"({"filename": "i.png", "size": 60, "scale": 2, "idiom": "iphone"})", 0, true},
      {R"({"filename": "i.png", "size": "big", "scale": "twox", "idiom": "car"})", 0, false},
      {R"({"filename": "i.png", "size": "20x20", "scale": "x"})", 20, false},
      {R"({"filename": "i.png", "appearances": [], "size": "1024x1024", "idiom": "universal"})", std::nullopt, false},
      {R"({"filename": 3, "size": "60x60"})", std::nullopt, false},
      {R"({"size": "60x60"})", std::nullopt, false},
      {R"({"filename": "missing.png", "size": "60x60"})", std::nullopt, false},
      {R"({"filename": "../i.png", "size": "60x60"})", std::nullopt, false},
      {R"({"filename": "sub/i.png", "size": "60x60"})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto candidate = AppIconLocator::imageCandidate(nlohmann::json::parse(c.entry), dir.path());
    ASSERT_EQ(candidate.has_value(), c.score.has_value()) << c.entry;
    if (!candidate) continue;
    EXPECT_DOUBLE_EQ(candidate->score, *c.score) << c.entry;
    EXPECT_EQ(candidate->preferred, c.preferred) << c.entry;
    EXPECT_EQ(candidate->file, dir / "i.png");
  }
}

TEST(BestImage, PrefersIosEntriesThenTheHighestScore) {
  TempDir dir;
  // The images are all 8 by 8, so only what Contents.json declares can decide between them.
  for (auto name : {"1024.png", "60@3x.png", "dark.png", "mac.png", "mac-big.png", "a.png", "b.png"})
    writePng(dir / "set" / name, 8, 8);
  // Preference comes before score: the iPhone entry with 60 * 3 = 180 beats the mac entry with 512
  // * 2 = 1024. Within a group the higher score wins, and in the tie 60 * 2 = 40 * 3 = 120 the
  // earlier entry stays. An entry that is not an object makes the whole set give nothing, even
  // with a good entry after it.
  struct Case {
    std::string name, images;
    std::optional<std::string> chosen;
  } cases[] = {
      {"marketing beats 60@3x",
       R"({"filename": "60@3x.png", "size": "60x60", "scale": "3x", "idiom": "iphone"},
          {"filename": "1024.png", "size": "1024x1024", "scale": "1x", "idiom": "ios-marketing"})",
       "1024.png"},
      {"only mac entries: the best of them",
       R"({"filename": "mac.png", "size": "16x16", "scale": "2x", "idiom": "mac"},
          {"filename": "mac-big.png", "size": "512x512", "scale": "2x", "idiom": "mac"})",
       "mac-big.png"},
      {"a preferred entry beats a higher mac score",
       R"({"filename": "mac-big.png", "size": "512x512", "scale": "2x", "idiom": "mac"},
          {"filename": "60@3x.png", "size": "60x60", "scale": "3x", "idiom": "iphone"})",
       "60@3x.png"},
      {"a dark variant is never chosen",
       R"({"filename": "dark.png", "size": "1024x1024", "idiom": "universal", "appearances": [{"appearance": "luminosity", "value": "dark"}]},
          {"filename": "60@3x.png", "size": "60x60", "scale": "3x", "idiom": "iphone"})",
       "60@3x.png"},
      {"a missing file is skipped",
       R"({"filename": "gone.png", "size": "1024x1024", "idiom": "ios-marketing"},
          {"filename": "60@3x.png", "size": "60x60", "scale": "3x", "idiom": "iphone"})",
       "60@3x.png"},
      {"equal scores keep the earlier",
       R"({"filename": "a.png", "size": "60x60", "scale": "2x", "idiom": "iphone"},
          {"filename": "b.png", "size": "40x40", "scale": "3x", "idiom": "iphone"})",
       "a.png"},
      {"entries without files", R"({"size": "60x60", "idiom": "iphone"})", std::nullopt},
      {"a non-object entry spoils the list",
       R"("60@3x.png", {"filename": "60@3x.png", "size": "60x60", "scale": "3x", "idiom": "iphone"})", std::nullopt},
  };
  for (const auto& c : cases) {
    writeFile(dir / "set" / "Contents.json", iconSetJson(c.images));
    auto best = AppIconLocator::bestImage(dir / "set");
    if (c.chosen)
      EXPECT_EQ(best, dir / "set" / *c.chosen) << c.name;
    else
      EXPECT_EQ(best, std::nullopt) << c.name;
  }
  // The PNG files are still in the folder, so it is the JSON that fails: a root that is no object,
  // images that is no array, no images at all, and text that breaks off.
  for (auto contents : {"[]", R"({"images": {}})", R"({"info": {}})", "{"}) {
    writeFile(dir / "set" / "Contents.json", contents);
    EXPECT_EQ(AppIconLocator::bestImage(dir / "set"), std::nullopt) << contents;
  }
  fs::remove(dir / "set" / "Contents.json");
  EXPECT_EQ(AppIconLocator::bestImage(dir / "set"), std::nullopt);
}

TEST(CollectAppIconSets, SkipsBuildProductsHiddenFoldersBundlesAndLinks) {
  TempDir dir;
  auto root = dir / "root";
  auto set = [&](const fs::path& folder) { fs::create_directories(root / folder); };
  set("App/Assets.xcassets/AppIcon.appiconset/Inner/Nested.appiconset");
  // Each skipped folder gets a set of its own, so a name that is listed but not honoured would
  // show up as Skipped.appiconset in the result.
  for (const auto& skipped : AppIconLocator::skippedFolderNames())
    set(fs::path(skipped) / "X.xcassets/Skipped.appiconset");
  set(".hidden/X.xcassets/Hidden.appiconset");
  set("Sub.xcodeproj/X.xcassets/InProject.appiconset");
  set("Sub.xcworkspace/X.xcassets/InWorkspace.appiconset");
  set("pods/X.xcassets/LowerPods.appiconset");  // names compare with letter case
  set("Deep/1/2/3/4/5/Found.appiconset");       // an entry of the folder at depth 6
  set("Deep/1/2/3/4/5/6/TooDeep.appiconset");   // an entry of the folder at depth 7
  set("Other.APPICONSET");
  writeFile(root / "File.appiconset", "a file, not a folder");
  set("../elsewhere/Linked.appiconset");
  // The elsewhere folder lies outside the root, so its set can be reached only through these two
  // links, one to a parent folder and one to the set itself.
  fs::create_directory_symlink(dir / "elsewhere", root / "link");
  fs::create_directory_symlink(dir / "elsewhere/Linked.appiconset", root / "Direct.appiconset");

  // Pins the length of the list, so adding or removing a skipped name needs a change here too.
  EXPECT_EQ(AppIconLocator::skippedFolderNames().size(), 9u);
  std::vector<fs::path> found;
  AppIconLocator::collectAppIconSets(root, 0, AppIconLocator::sourceSearchMaxDepth, found);
  // The result leaves out Nested.appiconset, as the walk does not go into a set it has found, and
  // Other.APPICONSET, as the extension has to match in letter case. A std::set is used because the
  // order does not matter here.
  std::set<std::string> names;
  for (const auto& p : found) names.insert(p.filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"AppIcon.appiconset", "LowerPods.appiconset", "Found.appiconset"}));

  found.clear();
  // A start depth already past the maximum collects nothing, not even the sets directly in the
  // root.
  AppIconLocator::collectAppIconSets(root, 7, 6, found);
  EXPECT_TRUE(found.empty());
}

TEST(SourceIcon, WorkspaceTriesAppIconFirstAndNeverLooksIntoPods) {
  // The fixture's AppIcon set holds a 200-pixel blue marketing icon, a dark variant and a mac
  // entry; AppIcon-Beta and the Pods checkout hold other colours.
  auto workspace = fixtures() / "Workspace/App/App.xcworkspace";
  // The blue 200-pixel image comes out at 180, and its colour rules out the other sets.
  auto thumbnail = decodeBytes(AppIconLocator::iconPNGInSourcesOf(projectAt(workspace, ProjectKind::workspace)));
  EXPECT_EQ(thumbnail.width, 180u);
  auto colour = centre(thumbnail);
  EXPECT_EQ(colour.b, 255);
  EXPECT_EQ(colour.r, 0);
  EXPECT_EQ(colour.g, 0);
}

TEST(SourceIcon, SearchesBesideMemberProjectsAndMovesOnFromBrokenSets) {
  TempDir dir;
  auto workspace = dir / "Main/Main.xcworkspace";
  // The group location is relative to the folder that holds the workspace, so it leads from Main
  // to the Lib folder beside it.
  writeFile(
      workspace / "contents.xcworkspacedata",
      R"(<?xml version="1.0"?><Workspace version="1.0"><FileRef location="group:../Lib/Lib.xcodeproj"/></Workspace>)");
  // Beside the workspace: an AppIcon set whose only image is not a PNG, and another broken set.
  writeFile(dir / "Main/Assets.xcassets/AppIcon.appiconset/Contents.json",
            iconSetJson(R"({"filename": "icon.png", "size": "1024x1024", "idiom": "universal"})"));
  // The file exists, so its entry is a valid candidate and is chosen; the failure comes only when
  // the thumbnail is made. The search then has to go on to the next set instead of giving up.
  writeFile(dir / "Main/Assets.xcassets/AppIcon.appiconset/icon.png", "not really");
  writeFile(dir / "Main/Assets.xcassets/Broken.appiconset/Contents.json", "{");
  // Beside the member project: a good set.
  writeFile(dir / "Lib/Assets.xcassets/LibIcon.appiconset/Contents.json",
            iconSetJson(R"({"filename": "lib.png", "size": "60x60", "scale": "2x", "idiom": "iphone"})"));
  writePng(dir / "Lib/Assets.xcassets/LibIcon.appiconset/lib.png", 120, 120, {255, 0, 255});

  auto thumbnail = decodeBytes(AppIconLocator::iconPNGInSourcesOf(projectAt(workspace, ProjectKind::workspace)));
  EXPECT_EQ(thumbnail.width, 120u);
  EXPECT_EQ(centre(thumbnail).r, 255);
  EXPECT_EQ(centre(thumbnail).b, 255);

  // As a plain project, only the folder of the bundle counts.
  EXPECT_FALSE(AppIconLocator::iconPNGInSourcesOf(projectAt(dir / "Main/Main.xcodeproj", ProjectKind::project)));
}

TEST(SourceIcon, MemberProjectsInDependencyCheckoutsAreNoRoots) {
  TempDir dir;
  auto workspace = dir / "Main/Main.xcworkspace";
  writeFile(workspace / "contents.xcworkspacedata", R"(<?xml version="1.0"?><Workspace version="1.0">
      <FileRef location="group:Pods/Pods.xcodeproj"/><FileRef location="group:Carthage/Checkouts/Kit/Kit.xcodeproj"/>
      <FileRef location="group:../Vendor/Pods/Other.xcodeproj"/></Workspace>)");
  // The three folders get the same good set, so only their place decides whether it is used.
  for (auto folder : {"Main/Pods", "Main/Carthage/Checkouts/Kit", "Vendor/Pods"}) {
    writeFile(dir / folder / "AppIcon.appiconset/Contents.json",
              iconSetJson(R"({"filename": "i.png", "size": "60x60", "scale": "2x", "idiom": "iphone"})"));
    writePng(dir / folder / "AppIcon.appiconset/i.png", 120, 120);
  }
  // Kit's folder is an ordinary name, so it is searched; the two Pods folders are not.
  EXPECT_TRUE(AppIconLocator::iconPNGInSourcesOf(projectAt(workspace, ProjectKind::workspace)));
  // Only the sets in the two Pods folders are left. The workspace still names the Kit project,
  // whose folder is now gone, and the search has to end without a result.
  fs::remove_all(dir / "Main/Carthage");
  EXPECT_FALSE(AppIconLocator::iconPNGInSourcesOf(projectAt(workspace, ProjectKind::workspace)));
}

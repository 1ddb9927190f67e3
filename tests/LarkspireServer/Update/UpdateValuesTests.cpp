// The manifest, releases, version rules, the error texts and the bundle's own versions.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "LarkspireServer/Update/AppRelease.hpp"
#include "LarkspireServer/Update/Bundle.hpp"
#include "LarkspireServer/Update/UpdateError.hpp"
#include "LarkspireServer/Update/UpdateManifest.hpp"
#include "LarkspireServer/Update/VersionNumber.hpp"
#include "tests/LarkspireServer/Update/UpdateTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

using lark::AppRelease;
using lark::UpdateError;
using lark::UpdateManifest;
namespace VersionNumber = lark::VersionNumber;
using Order = VersionNumber::Order;
namespace urls = boost::urls;

namespace {

// value() throws on text that does not parse, so a mistyped address ends the test at once. The
// result owns its characters and may outlive the text.
urls::url url(std::string_view text) { return urls::url(urls::parse_uri(text).value()); }

// Fills only the version and the addresses; build, checksum and notes stay at their defaults
// unless a test sets them.
UpdateManifest manifest(std::string link, std::optional<std::string> dmg = std::nullopt) {
  UpdateManifest m;
  m.version = "2.0";
  m.url = std::move(link);
  m.dmg = std::move(dmg);
  return m;
}

// Returns the message of the UpdateError that `make` throws, after checking its kind. An exception
// of another type passes through and fails the test.
std::string invalidText(const std::function<void()>& make) {
  try {
    make();
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.kind(), UpdateError::Kind::invalidManifest);
    return e.what();
  }
  // Reached only when `make` returned normally. ADD_FAILURE does not leave the function, so an
  // empty text goes back to the caller.
  ADD_FAILURE() << "no error";
  return "";
}

}  // namespace

// Expected rule: split at the dots, drop empty pieces, and read the leading digits of each
// remaining piece, with 0 where no number can be read. So "10.x7" gives 10 and 0, "2.0b3" loses
// its "b3", and a number too large becomes 0, not the largest value.
TEST(VersionNumber, Parts) {
  struct Case {
    std::string text;
    std::vector<std::int64_t> parts;
  };
  const std::vector<Case> cases = {
      {"2.4.1", {2, 4, 1}},
      {"2.0b3", {2, 0}},
      {"1..2", {1, 2}},
      {"b.3", {0, 3}},
      {"", {}},
      {"10.x7", {10, 0}},
      {"\u0661\u0662.3", {0, 3}},          // Arabic-Indic digits count as numbers but do not read
      {"2\u00B2.1", {0, 1}},               // a superscript two joins the run, which then does not read
      {"99999999999999999999.1", {0, 1}},  // beyond 64 bits
      {"7 .1", {7, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionNumber::parts(c.text), c.parts) << c.text;
}

// The comparison of dotted versions, and the newer test built on it.
TEST(VersionNumber, CompareAndNewerTable) {
  struct Case {
    std::string a, b;
    Order order;
  };
  // Parts compare as numbers from the left, and missing ones count as 0: "1.10" is above "1.9"
  // because 10 > 9, and "1.2" equals "1.2.0". The first difference decides, so "3.0" beats
  // "2.99.99". The order describes a in relation to b.
  const std::vector<Case> cases = {
      {"1.2", "1.2.0", Order::same},         {"1.10", "1.9", Order::descending}, {"1.2", "1.2.1", Order::ascending},
      {"2.0b3", "2.0", Order::same},         {"2", "10", Order::ascending},      {"", "0.0", Order::same},
      {"3.0", "2.99.99", Order::descending}, {"12", "9", Order::descending},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionNumber::compare(c.a, c.b), c.order) << c.a << " vs " << c.b;

  struct NewerCase {
    std::string version;
    std::optional<std::string> build;
    std::string runningVersion;
    std::optional<std::string> runningBuild;
    bool newer;
  };
  // The version decides first; builds count only when the versions are the same. Hence 1.0 is not
  // newer than 1.1 whatever the builds. At equal versions a release without a build is not newer,
  // while build "1" is newer than a running copy that has none.
  const std::vector<NewerCase> newer = {
      {"1.1", std::nullopt, "1.0", std::nullopt, true},
      {"1.0", std::nullopt, "1.1", "99", false},
      {"1.0", "12", "1.0", "9", true},
      {"1.0", std::nullopt, "1.0", "1", false},
      {"1.0", "3", "1.0", "3", false},
      {"1.0", "1", "1.0", std::nullopt, true},
      {"1.0.0", "2", "1.0", "1", true},
  };
  for (const auto& c : newer) {
    AppRelease release;
    release.version = c.version;
    release.build = c.build;
    EXPECT_EQ(release.isNewer(c.runningVersion, c.runningBuild), c.newer)
        << c.version << "/" << c.build.value_or("-") << " vs " << c.runningVersion << "/"
        << c.runningBuild.value_or("-");
  }
}

TEST(UpdateManifest, DecodesAndRefuses) {
  // The unknown key "extra" is skipped, so a manifest may gain keys without breaking programs
  // already installed.
  auto m = UpdateManifest::decode(
      R"({"version":"2.4.1","build":"77","url":"Larkspire.zip","sha256":"AB","notes":"hi","extra":[1,2]})");
  EXPECT_EQ(m.version, "2.4.1");
  EXPECT_EQ(m.build, "77");
  EXPECT_EQ(m.url, "Larkspire.zip");
  EXPECT_EQ(m.sha256, "AB");
  EXPECT_FALSE(m.dmg);
  // Encoding and decoding again must lose none of the known fields; "extra" is already gone from m
  // and plays no part.
  EXPECT_EQ(UpdateManifest::decode(m.encode()), m);

  // Refused in turn: no version, a version that is a number, an optional build of the wrong type,
  // text that is no JSON, and an array at the top. A wrong type is an error even for an optional
  // key; it is not treated as absent.
  for (std::string bad : {R"({"url":"a.zip"})", R"({"version":2,"url":"a.zip"})",
                          R"({"version":"1","url":"a","build":3})", "not json", "[]"})
    EXPECT_THROW(UpdateManifest::decode(bad), tw::json::DecodingError) << bad;
  // A document nested without end is refused while it is read, not crashed on.
  std::string deep =
      R"({"version":"1","url":"a","notes2":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The nesting sits under a key the manifest does not know, so the limit has to apply to skipped
  // values as well.
  EXPECT_THROW(UpdateManifest::decode(deep), tw::json::DecodingError);
}

TEST(AppRelease, ResolvesAddresses) {
  auto base = url("https://updates.example.com/larkspire/latest.json");
  // A relative link replaces the last segment of the manifest's own address, here latest.json.
  auto release = AppRelease::create(manifest("Larkspire-2.0.zip"), base);
  EXPECT_EQ(release.downloadURL.buffer(), "https://updates.example.com/larkspire/Larkspire-2.0.zip");
  // Without a dmg the manual download is the same address as the automatic one.
  EXPECT_EQ(release.manualDownloadURL.buffer(), release.downloadURL.buffer());

  // The two addresses resolve independently: the absolute link ignores the base, while "../"
  // climbs from /larkspire/ to the root of the host.
  auto absolute = AppRelease::create(manifest("https://cdn.example.com/x.zip", "../Larkspire.dmg"), base);
  EXPECT_EQ(absolute.downloadURL.buffer(), "https://cdn.example.com/x.zip");
  EXPECT_EQ(absolute.manualDownloadURL.buffer(), "https://updates.example.com/Larkspire.dmg");
  ASSERT_TRUE(absolute.manualDownloadLink());

  // A dmg that forms no URL falls back to the download address.
  auto badDmg = AppRelease::create(manifest("x.zip", "not a url"), base);
  EXPECT_EQ(badDmg.manualDownloadURL.buffer(), badDmg.downloadURL.buffer());

  // A manifest read from a file may lead to a file.
  auto fromFile = AppRelease::create(manifest("Larkspire.zip"), url("file:///srv/updates/latest.json"));
  EXPECT_EQ(fromFile.downloadURL.buffer(), "file:///srv/updates/Larkspire.zip");
  // ... but a file is never offered as a link to open by hand.
  EXPECT_FALSE(fromFile.manualDownloadLink());
  // A dmg over plain http does not make the manifest invalid; it only means that no link is
  // offered.
  auto plainDmg = AppRelease::create(manifest("x.zip", "http://example.com/x.dmg"), base);
  EXPECT_FALSE(plainDmg.manualDownloadLink());
}

TEST(AppRelease, RefusesAddressesThatAreNotHttps) {
  // With an https base even a file link is refused, unlike with a manifest read from a file. The
  // scheme must be written in lower case, and "https:x.zip" fails although its scheme is right.
  // The message repeats the link as the manifest gave it.
  auto base = url("https://updates.example.com/latest.json");
  for (std::string link : {"http://example.com/x.zip", "ftp://example.com/x.zip", "HTTPS://example.com/x.zip",
                           "file:///tmp/x.zip", "not a url", "https:x.zip"})
    EXPECT_EQ(invalidText([&] { AppRelease::create(manifest(link), base); }),
              "The update information is invalid: The download address " + link + " is not an https URL.")
        << link;
}

TEST(AppRelease, TakesChecksumAndNotes) {
  auto m = manifest("x.zip");
  m.build = "5";
  // The checksum is only put into lower case. Its leading space survives, in contrast to the
  // notes, which are trimmed at both ends and keep their inner line break.
  m.sha256 = " ABCdef";
  m.notes = "\n  First line\nSecond line \t\n";
  auto release = AppRelease::create(m, url("https://example.com/latest.json"));
  EXPECT_EQ(release.sha256, " abcdef");
  EXPECT_EQ(release.notes, "First line\nSecond line");
  EXPECT_EQ(release.versionText(), "2.0 (5)");
  // Notes of nothing but white space become absent, so whoever shows them need not test for an
  // empty text.
  m.notes = " \n\t ";
  m.build.reset();
  auto blank = AppRelease::create(m, url("https://example.com/latest.json"));
  EXPECT_FALSE(blank.notes);
  EXPECT_EQ(blank.versionText(), "2.0");
  // Both releases share version, address and checksum; the build and the notes make them differ.
  EXPECT_FALSE(blank == release);
  EXPECT_EQ(blank, AppRelease::create(m, url("https://example.com/latest.json")));
}

TEST(AppRelease, SupportsThisSystem) {
  struct Case {
    std::string minimum;
    std::optional<std::string> system;
    bool supported;
  };
  const std::vector<Case> cases = {
      {"14", "14.0.0", true},      {"14", "13.9", false},      {"13.5.1.7", "13.5.1", true},
      {"13.5.2", "13.5.1", false}, {"12", std::nullopt, true}, {"22.04", "24.04", true},
  };
  for (const auto& c : cases) EXPECT_EQ(AppRelease::supportsThisSystem(c.minimum, c.system), c.supported) << c.minimum;

  larktest::TempDir dir;
  larktest::writeText(dir / "os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
  // The value comes from VERSION_ID with its quotes removed.
  EXPECT_EQ(AppRelease::systemVersion(dir / "os-release"), "12");
  larktest::writeText(dir / "rolling", "NAME=Arch\nID=arch\n");
  // A system without VERSION_ID gives no version, which is the case of the empty system version in
  // the table above.
  EXPECT_FALSE(AppRelease::systemVersion(dir / "rolling"));
}

TEST(UpdateError, Texts) {
  // The kinds put their own sentence before the detail, except notInstallable, which passes its
  // text on unchanged and so needs a complete sentence.
  EXPECT_STREQ(UpdateError::invalidManifest("x").what(), "The update information is invalid: x");
  EXPECT_STREQ(UpdateError::server(404).what(), "The update server answered with HTTP 404.");
  EXPECT_STREQ(UpdateError::notInstallable("Just this.").what(), "Just this.");
  EXPECT_STREQ(UpdateError::verificationFailed("x").what(), "The downloaded update was rejected: x");
  EXPECT_STREQ(UpdateError::installFailed("x").what(), "The update could not be installed: x");
  EXPECT_EQ(UpdateError::server(503).kind(), UpdateError::Kind::server);
}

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
  // Finds the bundle from a path deep inside it; a path with no bundle above it gives nothing.
  EXPECT_EQ(lark::Bundle::bundleContaining(app / "Contents" / "bin" / "larkspire-server"), app);
  EXPECT_FALSE(lark::Bundle::bundleContaining(dir / "bin" / "larkspire-server"));

  // Missing keys: "0" and no build; a version that is not a text counts as missing.
  larktest::writeText(app / "Contents" / "Info.plist",
                      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
                      "<integer>3</integer></dict></plist>");
  auto bare = lark::Bundle::open(app);
  ASSERT_TRUE(bare);
  // "0" compares below every version that has a part above zero, so such a release counts as newer
  // for this bundle.
  EXPECT_EQ(bare->shortVersion(), "0");
  EXPECT_FALSE(bare->buildVersion());
  larktest::writeText(app / "Contents" / "Info.plist", "garbage");
  // Only the property list was replaced, so the refusal comes from its content and not from a
  // missing folder.
  EXPECT_FALSE(lark::Bundle::open(app));
}

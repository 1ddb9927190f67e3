// A release made from a manifest: its addresses, checksum, notes and system requirement.
#include "LarkspireServer/Update/AppRelease.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <functional>

#include "LarkspireServer/Update/UpdateError.hpp"
#include "LarkspireServer/Update/UpdateManifest.hpp"
#include "tests/support/TestSupport.hpp"

using lark::AppRelease;
using lark::UpdateError;
using lark::UpdateManifest;
namespace urls = boost::urls;

namespace {

// Makes a copy that owns its text, since the parsed result merely refers to the characters it was
// given. Text that is no URL throws, so a mistyped address fails the test.
urls::url url(std::string_view text) { return urls::url(urls::parse_uri(text).value()); }

// Leaves the build, checksum and notes unset, so a test adds just the fields it is about.
UpdateManifest manifest(std::string link, std::optional<std::string> dmg = std::nullopt) {
  UpdateManifest m;
  m.version = "2.0";
  m.url = std::move(link);
  m.dmg = std::move(dmg);
  return m;
}

// Gives the text of the expected error for an exact comparison. Another kind of update error is
// recorded as a failure, and an exception of another type passes through to the test runner. When
// nothing is thrown, the failure is recorded here.
std::string invalidText(const std::function<void()>& make) {
  try {
    make();
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.kind(), UpdateError::Kind::invalidManifest);
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return "";
}

}  // namespace

TEST(AppRelease, ResolvesAddresses) {
  auto base = url("https://updates.example.com/larkspire/latest.json");
  // A relative link replaces the last part of the manifest's address. With no dmg, the address for
  // a download by hand is the same zip.
  auto release = AppRelease::create(manifest("Larkspire-2.0.zip"), base);
  EXPECT_EQ(release.downloadURL.buffer(), "https://updates.example.com/larkspire/Larkspire-2.0.zip");
  EXPECT_EQ(release.manualDownloadURL.buffer(), release.downloadURL.buffer());

  // The dmg steps up from /larkspire/ to the root of the manifest's host, although the zip lies on
  // another host: both are resolved against the manifest, not against each other.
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
  // An http dmg does not make the release invalid, but no link is offered for it.
  auto plainDmg = AppRelease::create(manifest("x.zip", "http://example.com/x.dmg"), base);
  EXPECT_FALSE(plainDmg.manualDownloadLink());
}

TEST(AppRelease, RefusesAddressesThatAreNotHttps) {
  // The base is https, so a file address is refused here although a file manifest may use one. The
  // scheme is compared with its case, which rules out "HTTPS:", and "https:x.zip" names no host.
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
  // The checksum is put in lower case but not trimmed: the leading blank is still there in the
  // result.
  m.sha256 = " ABCdef";
  // Blank space goes from both ends, while the line break between the two lines stays.
  m.notes = "\n  First line\nSecond line \t\n";
  auto release = AppRelease::create(m, url("https://example.com/latest.json"));
  EXPECT_EQ(release.sha256, " abcdef");
  EXPECT_EQ(release.notes, "First line\nSecond line");
  EXPECT_EQ(release.versionText(), "2.0 (5)");
  // Notes of nothing but blank space count as no notes, and without a build the version text has
  // no parentheses.
  m.notes = " \n\t ";
  m.build.reset();
  auto blank = AppRelease::create(m, url("https://example.com/latest.json"));
  EXPECT_FALSE(blank.notes);
  EXPECT_EQ(blank.versionText(), "2.0");
  EXPECT_FALSE(blank == release);
  // Two releases made separately from the same manifest are equal, so the comparison goes by their
  // contents.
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
  // The quotation marks around the value are not part of the version.
  larktest::writeText(dir / "os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
  EXPECT_EQ(AppRelease::systemVersion(dir / "os-release"), "12");
  larktest::writeText(dir / "rolling", "NAME=Arch\nID=arch\n");
  EXPECT_FALSE(AppRelease::systemVersion(dir / "rolling"));
}

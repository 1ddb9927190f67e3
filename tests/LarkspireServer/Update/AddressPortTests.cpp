// A port in an address from a setting, a bundle or a manifest is digits alone, 1 to 65535: the same
// rule wherever an address is accepted (TWUpdateURL, a manifest's url and dmg, the relay address).
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "LarkspireServer/Host/UserDefaults.hpp"
#include "LarkspireServer/Sessions/RelayTransport.hpp"
#include "LarkspireServer/Update/AppRelease.hpp"
#include "LarkspireServer/Update/AppUpdater.hpp"
#include "LarkspireServer/Update/UpdateError.hpp"
#include "TidewellKit/Support/UrlPort.hpp"
#include "tests/support/TestSupport.hpp"

namespace urls = boost::urls;

TEST(AddressPorts, OneRuleWhereverAnAddressIsAccepted) {
  struct Case {
    std::string authority;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"updates.example.com", true},
      {"updates.example.com:8443", true},
      {"updates.example.com:1", true},
      {"updates.example.com:65535", true},
      {"127.0.0.1:8765", true},
      {"[::1]:8443", true},
      {"updates.example.com:", false},      // an empty port
      {"updates.example.com:12ab", false},  // read as port 12 and the path "ab/..."
      {"updates.example.com:0", false},
      {"updates.example.com:65536", false},
      {"updates.example.com:99999999999999999999", false},
      {"updates.example.com:+1", false},
      {"[::1]:8ab", false},
  };
  larktest::TempDir dir;
  lark::UserDefaults defaults(dir / "defaults.json");
  tw::Runtime runtime(1);
  const auto base = urls::url(urls::parse_uri("https://updates.example.com/larkspire/latest.json").value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authority);
    const std::string manifestURL = "https://" + c.authority + "/larkspire/latest.json";
    const auto parsed = urls::parse_uri(manifestURL);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(tw::hasUsablePort(*parsed), c.usable);

    // TWUpdateURL turns the updater on only with a usable address.
    lark::AppUpdater::Options o;
    o.bundle = lark::Bundle(dir / "Larkspire.app",
                            lark::InfoDictionary{{"CFBundleShortVersionString", "1.0"}, {"TWUpdateURL", manifestURL}});
    o.defaults = &defaults;
    EXPECT_EQ(lark::AppUpdater::create(runtime.main(), runtime.background(), nullptr, o)->isConfigured(), c.usable);

    // A manifest's url makes a release or an invalid manifest; its dmg is the download by hand or not.
    lark::UpdateManifest manifest{.version = "2.0", .url = "https://" + c.authority + "/Larkspire.zip"};
    if (c.usable) {
      EXPECT_EQ(lark::AppRelease::create(manifest, base).downloadURL.buffer(), manifest.url);
    } else {
      try {
        lark::AppRelease::create(manifest, base);
        ADD_FAILURE() << "accepted " << manifest.url;
      } catch (const lark::UpdateError& e) {
        EXPECT_EQ(e.kind(), lark::UpdateError::Kind::invalidManifest);
      }
    }
    manifest.url = "Larkspire.zip";
    manifest.dmg = "https://" + c.authority + "/Larkspire.dmg";
    const auto release = lark::AppRelease::create(manifest, base);
    EXPECT_EQ(std::string(release.manualDownloadURL.buffer()),
              c.usable ? *manifest.dmg : std::string(release.downloadURL.buffer()));

    // The relay address, from the setting or the bundle.
    const std::string relay = "wss://" + c.authority + "/v1";
    EXPECT_EQ(lark::RelayTransport::usableRelayURL(relay), c.usable ? std::optional(relay) : std::nullopt);
  }
}

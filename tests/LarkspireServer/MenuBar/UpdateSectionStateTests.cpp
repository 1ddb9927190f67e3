/*
 * Checks the state behind the update section and the settings, worked out from the updater's
 * input, the running version and whether builds are active. updateSectionState gives nullopt as
 * long as no release is available; otherwise it settles texts and buttons together. The download
 * address is judged separately by isOpenableDownloadURL, and settingsState maps the updater to the
 * switches of the settings.
 */
#include "LarkspireServer/MenuBar/Model/UpdateSectionState.hpp"

#include <gtest/gtest.h>

namespace lark {
namespace {

// Passing nullopt leaves the build number out, which the texts must cope with.
ReleaseInput release(std::optional<std::string> build = "7") {
  return {.version = "1.2", .build = build, .manualDownloadURL = "https://larkspire.app/Larkspire.dmg"};
}

TEST(UpdateSectionStateTest, Texts) {
  VersionInput running{.shortVersion = "1.0", .buildVersion = "3"};
  EXPECT_EQ(updateSectionState({.isConfigured = true}, running, false), std::nullopt) << "nothing available";

  auto s = updateSectionState({.available = release()}, running, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sentence, "Larkspire 1.2 (7) is available. You have 1.0 (3).");
  EXPECT_EQ(s->notes, std::nullopt);
  EXPECT_EQ(s->problem, std::nullopt);
  EXPECT_FALSE(s->showsDownload);
  EXPECT_TRUE(s->installEnabled);
  EXPECT_EQ(s->statusText, std::nullopt);

  // Without build numbers the brackets go as well, for the release and for the running version
  // alike: "1.2 (7)" becomes "1.2".
  s = updateSectionState({.available = release(std::nullopt)}, VersionInput{.shortVersion = "1.0"}, false);
  EXPECT_EQ(s->sentence, "Larkspire 1.2 is available. You have 1.0.");
}

TEST(UpdateSectionStateTest, ButtonsAndStatusForEveryState) {
  struct Case {
    const char* name;
    UpdaterInput updater;
    bool buildsActive;
    bool showsDownload, installEnabled, installing;
    std::optional<std::string> problem, status;
  };
  const std::string blocker = "Move Larkspire to the Applications folder and open it from there to install updates.";
  // The button and the problem text are decided apart from each other. A blocker turns the button
  // into Download, and it keeps doing so when an installation error takes over the text. The
  // waiting status needs three things at once: automatic installation, active builds and no
  // earlier error. Checking and installing both disable the button, but only installing has a
  // status text.
  std::vector<Case> cases{
      {"idle", {.available = release()}, false, false, true, false, std::nullopt, std::nullopt},
      {"checking",
       {.available = release(), .phase = UpdatePhase::checking},
       false,
       false,
       false,
       false,
       std::nullopt,
       std::nullopt},
      {"installing",
       {.available = release(), .phase = UpdatePhase::installing},
       false,
       false,
       false,
       true,
       std::nullopt,
       "Installing…"},
      {"failed installation",
       {.available = release(), .installError = "It is not signed by team X: bad"},
       false,
       false,
       true,
       false,
       "It is not signed by team X: bad",
       std::nullopt},
      {"blocked", {.available = release(), .installBlocker = blocker}, false, true, true, false, blocker, std::nullopt},
      {"error wins over blocker, button stays Download",
       {.available = release(), .installError = "boom", .installBlocker = blocker},
       false,
       true,
       true,
       false,
       "boom",
       std::nullopt},
      {"waits for builds",
       {.available = release(), .installsAutomatically = true},
       true,
       false,
       true,
       false,
       std::nullopt,
       "Installs when the builds have finished."},
      {"automatic but idle builds",
       {.available = release(), .installsAutomatically = true},
       false,
       false,
       true,
       false,
       std::nullopt,
       std::nullopt},
      {"automatic after a failure does not wait",
       {.available = release(), .installError = "boom", .installsAutomatically = true},
       true,
       false,
       true,
       false,
       "boom",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The running version is left empty, since these cases look at buttons and status and not at
    // the sentence.
    auto s = updateSectionState(c.updater, {}, c.buildsActive);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->showsDownload, c.showsDownload) << c.name;
    EXPECT_EQ(s->installEnabled, c.installEnabled) << c.name;
    EXPECT_EQ(s->installing, c.installing) << c.name;
    EXPECT_EQ(s->problem, c.problem) << c.name;
    EXPECT_EQ(s->statusText, c.status) << c.name;
  }
}

TEST(UpdateSectionStateTest, OnlyHttpsDownloadsOpen) {
  struct Case {
    const char* url;
    bool opens;
  };
  // The scheme is compared without regard to case, so "HTTPS" passes. An https address with an
  // empty host is refused, and so is one that has no scheme at all.
  std::vector<Case> cases{{"https://larkspire.app/L.dmg", true},
                          {"HTTPS://larkspire.app/L.dmg", true},
                          {"http://larkspire.app/L.dmg", false},
                          {"file:///tmp/L.dmg", false},
                          {"javascript:alert(1)", false},
                          {"https:///nohost", false},
                          {"", false},
                          {"larkspire.app/L.dmg", false}};
  for (const auto& c : cases) EXPECT_EQ(isOpenableDownloadURL(c.url), c.opens) << c.url;
}

TEST(UpdateSectionStateTest, SettingsFollowTheUpdater) {
  // The second argument comes back as preventSleep. A default updater leaves the check enabled,
  // while the one below is in the middle of a check and so has it disabled.
  EXPECT_EQ(settingsState({}, true), (SettingsState{.preventSleep = true, .checkEnabled = true}));
  auto s = settingsState({.isConfigured = true, .phase = UpdatePhase::checking, .installsAutomatically = true}, false);
  EXPECT_TRUE(s.updaterConfigured);
  EXPECT_FALSE(s.checkEnabled);
  EXPECT_TRUE(s.installsAutomatically);
}

}  // namespace
}  // namespace lark

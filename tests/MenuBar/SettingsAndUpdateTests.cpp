// The settings menu (login item, sleep, update entries, quit, manual check) and the update
// section in each of its states.
#include <QLabel>

#include "Platform/FileSystem.hpp"
#include "tests/MenuBar/UITestSupport.hpp"

namespace menubartest {
namespace {

// Checks the settings menu and the update section in a shown window: inputs go in through show()
// and update(), and what is triggered or clicked is read back from the recorded actions. The login
// item is the exception, since its state is a file in the autostart folder and not part of the
// inputs, so those tests look at the disk. For a manual check, actions.nextCheck has to be set
// before the entry is triggered, because the recorder answers within the same call.
class SettingsMenuTest : public WindowFixture {};

TEST_F(SettingsMenuTest, EntriesAndTheUpdaterConfiguration) {
  MenuBarInputs in = quietInputs();
  show(in);
  SettingsMenu* menu = view->settingsMenu();
  QList<QAction*> entries = menu->settings()->actions();
  // Entries 2 and 5 stand between the three groups of toggles, updates and quit. Their visibility
  // is checked further down.
  ASSERT_EQ(entries.size(), 7);
  EXPECT_EQ(entries[0]->text(), "Launch at login");
  EXPECT_EQ(entries[1]->text(), "Prevent sleep");
  EXPECT_EQ(entries[3]->text(), "Check for updates");
  EXPECT_EQ(entries[4]->text(), "Install updates automatically");
  EXPECT_EQ(entries[6]->text(), "Quit Larkspire");
  EXPECT_TRUE(menu->checkForUpdatesEntry()->isVisible());
  EXPECT_TRUE(menu->checkForUpdatesEntry()->isEnabled());
  menu->settings()->popup(QPoint(0, 0));
  screenshot(menu->settings(), "settings-menu");
  menu->settings()->hide();

  in.updater.phase = UpdatePhase::checking;
  update(in);
  EXPECT_FALSE(menu->checkForUpdatesEntry()->isEnabled()) << "no manual check while one runs";

  in.updater = {};  // no manifest address
  update(in);
  // Entry 2 disappears together with the update group while entry 5 stays, which leaves one entry
  // and not two between the toggles and Quit.
  EXPECT_FALSE(entries[2]->isVisible());
  EXPECT_FALSE(menu->checkForUpdatesEntry()->isVisible());
  EXPECT_FALSE(menu->installAutomatically()->isVisible());
  EXPECT_TRUE(entries[5]->isVisible());
  menu->settings()->popup(QPoint(0, 0));
  screenshot(menu->settings(), "settings-menu-no-updater");
  menu->settings()->hide();
}

TEST_F(SettingsMenuTest, LaunchAtLoginMakesAndRemovesTheAutostartEntry) {
  show(quietInputs());
  SettingsMenu* menu = view->settingsMenu();
  const auto entry = platform::configHome() / "autostart" / "app.larkspire.LarkspireServer.desktop";
  EXPECT_FALSE(menu->launchAtLogin()->isChecked());
  menu->launchAtLogin()->trigger();
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_TRUE(menu->launchAtLogin()->isChecked());
  // That the file exists is not enough: the desktop starts what the Exec line names, so it must
  // hold the full path of the server.
  EXPECT_NE(larktest::readText(entry).find("Exec=/opt/Larkspire.app/Contents/bin/larkspire-server"), std::string::npos);
  menu->launchAtLogin()->trigger();
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(menu->launchAtLogin()->isChecked());

  // Changed behind the menu's back: the menu reads the real state when it opens.
  loginItem.setEnabled(true);
  // Qt emits this signal before a menu is shown. Emitting it by hand makes the menu read the state
  // again without opening it.
  emit menu->settings()->aboutToShow();
  EXPECT_TRUE(menu->launchAtLogin()->isChecked());
  // Takes the autostart entry away again so that it does not outlast the test.
  loginItem.setEnabled(false);
}

TEST_F(SettingsMenuTest, AFailedChangeLeavesTheToggleOnTheRealState) {
  larktest::TempDir dir;
  larktest::writeText(dir / "blocker", "a file where the folder should be");
  // "blocker" is a file, so no folder can be made below it. This fails for every user, while a
  // folder without write permission would not stop root.
  platform::LoginItem broken({.command = {"x"}, .autostartFolder = dir / "blocker" / "autostart"});
  SettingsMenu menu(actions, broken, [](WindowDialog) {});
  menu.launchAtLogin()->trigger();
  // A checkable QAction flips its check mark before it reports the trigger, so after the failure
  // the menu has to set the mark back itself.
  EXPECT_FALSE(menu.launchAtLogin()->isChecked());
}

TEST_F(SettingsMenuTest, TogglesAndQuitReachTheActions) {
  MenuBarInputs in = quietInputs();
  show(in);
  SettingsMenu* menu = view->settingsMenu();
  menu->preventSleep()->trigger();
  menu->installAutomatically()->trigger();
  menu->quit()->trigger();
  // Both toggles are off in the quiet inputs, so the first trigger turns each of them on.
  // Comparing the whole list also shows that no other call was posted.
  EXPECT_EQ(actions.calls, (std::vector<std::string>{"preventSleep:on", "installsAutomatically:on", "quit"}));
  in.preventSleep = true;
  update(in);
  EXPECT_TRUE(menu->preventSleep()->isChecked());
  EXPECT_EQ(actions.calls.size(), 3u) << "a new snapshot does not echo back as an action";
}

TEST_F(SettingsMenuTest, ManualCheckPresentsItsDialogs) {
  MenuBarInputs in = quietInputs();
  show(in);
  SettingsMenu* menu = view->settingsMenu();
  actions.nextCheck = {UpdateCheckOutcome::Kind::upToDate, ""};
  menu->checkForUpdatesEntry()->trigger();
  settle();
  ASSERT_TRUE(view->dialog());
  EXPECT_EQ(view->dialog()->title, "Larkspire Is Up to Date");
  EXPECT_EQ(view->dialog()->message, "Version 1.0.0 (1) is the newest version.");
  screenshot(view.get(), "dialog-up-to-date");
  view->dismissDialog();

  actions.nextCheck = {UpdateCheckOutcome::Kind::failed, "The update server answered with HTTP 404."};
  menu->checkForUpdatesEntry()->trigger();
  settle();
  EXPECT_EQ(view->dialog()->title, "Update Check Failed");
  EXPECT_EQ(view->dialog()->message, "The update server answered with HTTP 404.");
  screenshot(view.get(), "dialog-check-failed");
  view->dismissDialog();

  actions.nextCheck = {UpdateCheckOutcome::Kind::found, ""};
  menu->checkForUpdatesEntry()->trigger();
  settle();
  // A found update ends without a dialog, unlike the two outcomes above.
  EXPECT_FALSE(view->dialog());
}

class UpdateSectionTest : public WindowFixture {};

TEST_F(UpdateSectionTest, EveryState) {
  // In this table exactly one of install and download is true for each state. installEnabled is
  // read only when install is true, so its value in the blocked cases has no effect. A null status
  // means that the label must be hidden.
  struct Case {
    UpdateSample sample;
    const char* name;
    bool install, installEnabled, download, spinner;
    const char* status;
  };
  std::vector<Case> cases{
      {UpdateSample::idle, "update-idle", true, true, false, false, nullptr},
      {UpdateSample::checking, "update-checking", true, false, false, false, nullptr},
      {UpdateSample::installing, "update-installing", true, false, false, true, "Installing…"},
      {UpdateSample::waiting, "update-waiting", true, true, false, false, "Installs when the builds have finished."},
      {UpdateSample::blocked, "update-blocked", false, false, true, false, nullptr},
      {UpdateSample::failed, "update-failed", true, true, false, false, nullptr},
      {UpdateSample::blockedAndFailed, "update-blocked-and-failed", false, false, true, false, nullptr},
      {UpdateSample::noNotes, "update-no-notes", true, true, false, false, nullptr},
  };
  for (const auto& c : cases) {
    show(updateInputs(c.sample));
    UpdateSection* section = view->updateSection();
    ASSERT_TRUE(section->isVisible()) << c.name;
    EXPECT_EQ(section->installButton()->isVisible(), c.install) << c.name;
    if (c.install) {
      EXPECT_EQ(section->installButton()->isEnabled(), c.installEnabled) << c.name;
    }
    EXPECT_EQ(section->downloadButton()->isVisible(), c.download) << c.name;
    EXPECT_EQ(section->spinner()->isVisible(), c.spinner) << c.name;
    EXPECT_EQ(section->status()->isVisible(), c.status != nullptr) << c.name;
    if (c.status) {
      EXPECT_EQ(section->status()->text(), c.status) << c.name;
    }
    screenshot(view.get(), c.name);
  }
  show(updateInputs(UpdateSample::noNotes));
  // This sample has no build number for the new release, so 1.2.0 stands alone, while the running
  // version keeps its "(1)".
  EXPECT_EQ(view->updateSection()->sentence()->text(), "Larkspire 1.2.0 is available. You have 1.0.0 (1).");
  EXPECT_FALSE(view->updateSection()->notes()->isVisible());
  show(updateInputs(UpdateSample::blockedAndFailed));
  // The sample sets both a blocker and an error; the error is the text that has to win.
  EXPECT_EQ(view->updateSection()->problem()->text(), "The download failed: The network connection was lost.");
}

TEST_F(UpdateSectionTest, LongNotesAreCutAfterSixLines) {
  MenuBarInputs in = updateInputs(UpdateSample::idle);
  std::string notes;
  // Forty times 21 characters make 840 without a single line break, so the cut has to count
  // wrapped lines, not line breaks in the text.
  for (int i = 0; i < 40; ++i) notes += "Another improvement. ";
  in.updater.available->notes = notes;
  show(in);
  EXPECT_TRUE(view->updateSection()->notes()->isTruncated());
  screenshot(view.get(), "update-long-notes");
}

TEST_F(UpdateSectionTest, DownloadOpensOnlyHttpsAddresses) {
  show(updateInputs(UpdateSample::blocked));
  QTest::mouseClick(view->updateSection()->downloadButton(), Qt::LeftButton);
  EXPECT_EQ(actions.opened, std::vector<std::string>{"https://larkspire.app/download/Larkspire-1.2.0.dmg"});
  show(updateInputs(UpdateSample::plainHttp));
  EXPECT_FALSE(view->updateSection()->downloadButton()->isEnabled());
  // click() does nothing on a disabled button. The recorded actions carry over from the first
  // window, so the count stays at the one https address opened above.
  view->updateSection()->downloadButton()->click();
  EXPECT_EQ(actions.opened.size(), 1u);
}

TEST_F(UpdateSectionTest, InstallAtOnceWhenIdleElseConfirm) {
  show(updateInputs(UpdateSample::idle));
  QTest::mouseClick(view->updateSection()->installButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(actions.count("installUpdate"), 1);
  EXPECT_FALSE(view->dialog());

  MenuBarInputs queued = updateInputs(UpdateSample::idle);
  // A build that only waits in the queue is enough to bring up the question; builds.current stays
  // empty.
  queued.builds.queue = {job(queued.projects[0], tw::BuildPhase::queued)};
  show(queued);
  QTest::mouseClick(view->updateSection()->installButton(), Qt::LeftButton);
  settle();
  ASSERT_TRUE(view->dialog());
  EXPECT_EQ(view->dialog()->title, "Install Update Now?");
  EXPECT_EQ(view->dialogCard()->confirmButton()->text(), "Install");
  screenshot(view.get(), "dialog-install-confirmation");
  QTest::keyClick(view.get(), Qt::Key_Escape);
  settle();
  EXPECT_EQ(actions.count("installUpdate"), 1) << "cancelled";

  QTest::mouseClick(view->updateSection()->installButton(), Qt::LeftButton);
  update(updateInputs(UpdateSample::idle));  // the queue emptied meanwhile: the choice stands
  QTest::mouseClick(view->dialogCard()->confirmButton(), Qt::LeftButton);
  settle();
  // One call comes from the idle click at the start and one from this confirmation; the cancelled
  // attempt adds none.
  EXPECT_EQ(actions.count("installUpdate"), 2);
}

}  // namespace
}  // namespace menubartest

#pragma once
#include <QAction>
#include <QMenu>
#include <QToolButton>
#include <functional>

#include "LarkspireServer/MenuBar/Model/MenuBarActions.hpp"
#include "LarkspireServer/MenuBar/Model/MenuBarSnapshot.hpp"
#include "LarkspireServer/MenuBar/Model/WindowDialog.hpp"
#include "Platform/LoginItem.hpp"

namespace lark {

// The gear menu in the window's header: "Launch at login", "Prevent sleep", the update entries
// when the updater is configured, and "Quit Larkspire". "Launch at login" mirrors the autostart
// entry, read when the menu opens and after every change. UI thread only.
class SettingsMenu : public QToolButton {
  Q_OBJECT
 public:
  SettingsMenu(MenuBarActions& actions, platform::LoginItem& loginItem, std::function<void(WindowDialog)> present,
               QWidget* parent = nullptr);

  void setState(const SettingsState& state, const VersionInput& running);

  // Writes or removes the autostart entry; a failure is logged, and the toggle shows the real state.
  void setLaunchAtLogin(bool on);
  // Re-reads the autostart entry into the toggle.
  void readLaunchAtLogin();
  // Runs a manual update check and presents its dialog.
  void checkForUpdates();

  QMenu* settings() const { return menu_; }
  QAction* launchAtLogin() const { return launchAtLogin_; }
  QAction* preventSleep() const { return preventSleep_; }
  QAction* checkForUpdatesEntry() const { return check_; }
  QAction* installAutomatically() const { return installAutomatically_; }
  QAction* quit() const { return quit_; }

 private:
  MenuBarActions& actions_;
  platform::LoginItem& loginItem_;
  std::function<void(WindowDialog)> present_;
  VersionInput running_;
  QMenu* menu_;
  QAction* launchAtLogin_;
  QAction* preventSleep_;
  QAction* updateSeparator_;
  QAction* check_;
  QAction* installAutomatically_;
  QAction* quit_;
};

}  // namespace lark

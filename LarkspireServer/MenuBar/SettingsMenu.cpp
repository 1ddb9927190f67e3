/*
 * A gear button whose menu switches settings, starts an update check and quits the app. The update
 * and sleep entries mirror the state given to setState, while the login entry is read from the
 * system's login item, also each time the menu opens. User changes go out through actions_ or
 * loginItem_, and programmatic ones are kept silent with signal blockers.
 */
#include "LarkspireServer/MenuBar/SettingsMenu.hpp"

#include <QApplication>
#include <QPointer>
#include <QSignalBlocker>

#include "LarkspireServer/Host/Logger.hpp"
#include "LarkspireServer/MenuBar/MenuBarStyle.hpp"

namespace lark {

using namespace menubar_style;

SettingsMenu::SettingsMenu(MenuBarActions& actions, platform::LoginItem& loginItem,
                           std::function<void(WindowDialog)> present, QWidget* parent)
    : QToolButton(parent),
      actions_(actions),
      loginItem_(loginItem),
      present_(std::move(present)),
      menu_(new QMenu(this)) {
  setIcon(symbolIcon("gearshape", palette().color(QPalette::WindowText), 14));
  setIconSize(QSize(14, 14));
  setAutoRaise(true);
  setPopupMode(QToolButton::InstantPopup);
  setStyleSheet("QToolButton::menu-indicator { image: none; width: 0; }");
  setToolTip(tr("Settings"));

  launchAtLogin_ = menu_->addAction(tr("Launch at login"));
  launchAtLogin_->setCheckable(true);
  connect(launchAtLogin_, &QAction::toggled, this, [this](bool on) { setLaunchAtLogin(on); });
  preventSleep_ = menu_->addAction(tr("Prevent sleep"));
  preventSleep_->setCheckable(true);
  connect(preventSleep_, &QAction::toggled, this, [this](bool on) { actions_.setPreventSleep(on); });
  updateSeparator_ = menu_->addSeparator();
  check_ = menu_->addAction(tr("Check for updates"), this, [this] { checkForUpdates(); });
  installAutomatically_ = menu_->addAction(tr("Install updates automatically"));
  installAutomatically_->setCheckable(true);
  connect(installAutomatically_, &QAction::toggled, this, [this](bool on) { actions_.setInstallsAutomatically(on); });
  menu_->addSeparator();
  quit_ = menu_->addAction(tr("Quit Larkspire"), this, [this] { actions_.quit(); });
  setMenu(menu_);
  // The login item can be changed outside the app, so the tick is read again just before the menu
  // is seen.
  connect(menu_, &QMenu::aboutToShow, this, [this] { readLaunchAtLogin(); });
  readLaunchAtLogin();
  setState({}, {});
}

void SettingsMenu::setState(const SettingsState& state, const VersionInput& running) {
  running_ = running;
  {
    // setChecked emits toggled when the value changes; unblocked, a state that just came in would
    // be sent back to actions_ as if the user had clicked.
    QSignalBlocker block(preventSleep_);
    preventSleep_->setChecked(state.preventSleep);
  }
  {
    QSignalBlocker block(installAutomatically_);
    installAutomatically_->setChecked(state.installsAutomatically);
  }
  // The separator goes with the two update entries, so no stray line is left when there is no
  // updater.
  updateSeparator_->setVisible(state.updaterConfigured);
  check_->setVisible(state.updaterConfigured);
  installAutomatically_->setVisible(state.updaterConfigured);
  check_->setEnabled(state.checkEnabled);
}

void SettingsMenu::readLaunchAtLogin() {
  QSignalBlocker block(launchAtLogin_);
  launchAtLogin_->setChecked(loginItem_.isEnabled());
}

void SettingsMenu::setLaunchAtLogin(bool on) {
  try {
    loginItem_.setEnabled(on);
  } catch (const std::exception& e) {
    Logger::app().error("Launch at login: {}", e.what());
  }
  // Runs after success and failure alike, so the tick shows what the system reports and falls back
  // if the change did not take.
  readLaunchAtLogin();
}

void SettingsMenu::checkForUpdates() {
  QPointer<SettingsMenu> self(this);
  // A copy, so the result is worded for the version known when the check began, even if setState
  // runs in between.
  VersionInput running = running_;
  // The answer may come late or on another thread. It is queued to qApp, which outlives the menu,
  // and self is looked at only there.
  actions_.checkForUpdates([self, running](UpdateCheckOutcome outcome) {
    // Back onto the UI thread, and only while the menu still exists.
    QMetaObject::invokeMethod(
        qApp,
        [self, running, outcome] {
          if (!self) return;
          // An outcome without a dialog, or an empty present_, ends the check silently.
          if (auto dialog = checkResultDialog(outcome, running); dialog && self->present_) self->present_(*dialog);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace lark

#pragma once
#include <QObject>
#include <memory>
#include <mutex>
#include <optional>

#include "LarkspireServer/MenuBar/MenuBarWindow.hpp"
#include "LarkspireServer/MenuBar/Model/MenuBarActions.hpp"
#include "LarkspireServer/MenuBar/Model/MenuBarSnapshot.hpp"
#include "Platform/LoginItem.hpp"

namespace lark {

// The tray window as the program uses it. Create it on the Qt thread after the QApplication;
// call start() there once, then run the Qt event loop. The main loop hands it a new snapshot
// with publish() whenever an observed value changes; the window's clicks reach `actions` (whose
// implementation posts them onto the main loop). `actions` and `loginItem` must outlive it.
class MenuBarApp : public QObject {
  Q_OBJECT
 public:
  using Options = MenuBarWindow::Options;

  MenuBarApp(MenuBarActions& actions, platform::LoginItem& loginItem, Options options = {});
  ~MenuBarApp() override;

  // Qt thread: shows the tray icon (or the window where no tray is available) and calls
  // actions.start() once.
  void start();
  // Any thread: the window shows this snapshot soon; snapshots published in quick succession
  // are coalesced, the newest wins.
  void publish(MenuBarSnapshot snapshot);
  // Any thread: opens the window (for a second start of the program).
  void showWindow();

  MenuBarWindow& window() { return *window_; }

 private:
  void applyLatest();

  std::unique_ptr<MenuBarWindow> window_;
  std::mutex mutex_;
  std::optional<MenuBarSnapshot> pending_;
};

}  // namespace lark

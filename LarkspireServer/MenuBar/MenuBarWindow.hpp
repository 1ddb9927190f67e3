#pragma once
#include <QElapsedTimer>
#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>
#include <memory>

#include "LarkspireServer/MenuBar/MenuBarTiming.hpp"
#include "LarkspireServer/MenuBar/Model/MenuBarActions.hpp"
#include "LarkspireServer/MenuBar/Model/MenuBarIcon.hpp"
#include "LarkspireServer/MenuBar/Model/MenuBarSnapshot.hpp"
#include "Platform/LoginItem.hpp"

namespace lark {

class MenuBarView;

// The status-bar item and its window: a tray icon whose click opens the window as a frameless
// popup beside it. Where no tray is available the window is an ordinary window instead. Tray
// icons take no drops here; the window's project list is the drop zone. UI thread only.
class MenuBarWindow : public QObject {
  Q_OBJECT
 public:
  // True while the window is shown.
  static inline bool isOpen = false;

  struct Options {
    MenuBarTiming timing;
    // Empty: a tray when the desktop offers one.
    std::optional<bool> useTray;
  };

  MenuBarWindow(MenuBarActions& actions, platform::LoginItem& loginItem, Options options);
  ~MenuBarWindow() override;

  // Shows the tray icon and starts the services; without a tray, opens the window.
  void start();
  void setSnapshot(const MenuBarSnapshot& snapshot);

  // Opens the window when it is not shown.
  void reopenMenuWindow();
  // reopenMenuWindow after a short delay (the open dialog has just returned).
  void reopenSoon();
  // A click on the tray icon: opens the window; does nothing while it is open.
  void trayClicked();

  bool hasTray() const { return tray_ != nullptr; }
  QSystemTrayIcon* tray() const { return tray_.get(); }
  MenuBarView* view() const { return view_.get(); }
  MenuBarIcon icon() const { return icon_; }

  // The tray image; the light variant suits a dark panel.
  static QIcon trayImage(MenuBarIcon icon, bool forDarkPanel);

 private:
  void place();
  bool eventFilter(QObject* watched, QEvent* event) override;

  MenuBarActions& actions_;
  Options options_;
  std::unique_ptr<MenuBarView> view_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  MenuBarIcon icon_ = MenuBarIcon::idle;
  bool started_ = false;
  QElapsedTimer sinceClosed_;
};

}  // namespace lark

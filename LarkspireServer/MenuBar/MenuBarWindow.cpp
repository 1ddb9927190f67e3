/*
 * Puts the menu bar view on screen in one of two modes, picked once in the constructor: a popup
 * beside a tray icon, or an ordinary window when there is no tray. From then on a null tray_ is
 * what marks the second mode. Tray clicks, a start without a tray and the delayed timer all lead
 * to reopenMenuWindow, which positions the view and then shows it. Snapshots flow the other way,
 * into the view and the tray picture. The event filter notes when the view hides, and trayClicked
 * reads that time.
 */
#include "LarkspireServer/MenuBar/MenuBarWindow.hpp"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QScreen>
#include <QPalette>
#include <QTimer>

#include "LarkspireServer/MenuBar/MenuBarStyle.hpp"
#include "LarkspireServer/MenuBar/MenuBarView.hpp"

namespace lark {

namespace {
// A click on the tray icon that closes the popup (it lies outside it) arrives as an activation
// right after; it must not open the window again.
constexpr int closingClickMs = 300;

// Qt 6.4 has no colour-scheme query; a dark window palette stands for a dark desktop.
bool panelIsDark() { return QGuiApplication::palette().color(QPalette::Window).lightness() < 128; }
}  // namespace

MenuBarWindow::MenuBarWindow(MenuBarActions& actions, platform::LoginItem& loginItem, Options options)
    : actions_(actions), options_(options), view_(std::make_unique<MenuBarView>(actions, loginItem, options.timing)) {
  // An explicit choice in the options wins; the desktop is asked only when it is empty.
  const bool tray = options_.useTray.value_or(QSystemTrayIcon::isSystemTrayAvailable());
  if (tray) {
    view_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    tray_ = std::make_unique<QSystemTrayIcon>(trayImage(icon_, panelIsDark()));
    tray_->setToolTip(QStringLiteral("Larkspire"));
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      // Other reasons, such as a middle click or a context menu request, are ignored.
      if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) trayClicked();
    });
  } else {
    view_->setWindowFlags(Qt::Window);
  }
  view_->onOpenPanelReturned = [this] { reopenSoon(); };
  view_->installEventFilter(this);
}

// Defined here because the header only forward-declares MenuBarView, and unique_ptr needs the
// complete type to delete it.
MenuBarWindow::~MenuBarWindow() = default;

QIcon MenuBarWindow::trayImage(MenuBarIcon state, bool forDarkPanel) {
  QString name = QString::fromUtf8(imageName(state).data(), static_cast<int>(imageName(state).size()));
  // For example, building on a dark panel gives ":/menubar/tray/MenuBarIconBuilding-dark.svg".
  const QString path = QStringLiteral(":/menubar/tray/%1%2.svg").arg(name, forDarkPanel ? "-dark" : "");
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(menubar_style::image(path, size));
  return icon;
}

void MenuBarWindow::start() {
  if (started_) return;
  started_ = true;
  if (tray_) {
    tray_->show();
  } else {
    reopenMenuWindow();
  }
  actions_.start();
}

void MenuBarWindow::setSnapshot(const MenuBarSnapshot& snapshot) {
  view_->setSnapshot(snapshot);
  // Redrawing renders the picture at six sizes, so it is skipped while the icon stays the same.
  if (snapshot.icon != icon_ || !tray_) {
    icon_ = snapshot.icon;
    if (tray_) tray_->setIcon(trayImage(icon_, panelIsDark()));
  }
}

void MenuBarWindow::trayClicked() {
  if (isOpen) return;
  // The timer is invalid until the first hide, so the first click passes. A click 120 ms after a
  // hide is dropped, one at 450 ms opens the window.
  if (sinceClosed_.isValid() && sinceClosed_.elapsed() < closingClickMs) return;
  reopenMenuWindow();
}

void MenuBarWindow::reopenMenuWindow() {
  if (isOpen) return;
  // Placed before it is shown, so that it does not appear elsewhere and jump.
  place();
  view_->show();
  view_->raise();
  view_->activateWindow();
  view_->setFocus();
}

void MenuBarWindow::reopenSoon() {
  // With `this` as context, the timer's call is dropped if this object is destroyed first.
  QTimer::singleShot(options_.timing.reopenSoonMs, this, [this] { reopenMenuWindow(); });
}

void MenuBarWindow::place() {
  if (!tray_) return;  // an ordinary window goes where the window manager puts it
  const QSize size = view_->size();
  QRect icon = tray_->geometry();
  // A tray may report no geometry; the screen under the cursor is then the best guess, and the
  // primary screen comes last.
  QScreen* screen = icon.isValid() ? QGuiApplication::screenAt(icon.center()) : nullptr;
  if (!screen) screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
  QPoint at;
  if (icon.isValid()) {
    // Below a panel at the top, above one at the bottom, centred on the icon.
    at.setX(icon.center().x() - size.width() / 2);
    at.setY(icon.center().y() < available.center().y() ? icon.bottom() + 4 : icon.top() - size.height() - 4);
  } else {
    at = QPoint(available.right() - size.width() - 8, available.top() + 8);
  }
  // Keeps the window inside the usable area: with left 0, right 1919 and a width of 400, an x of
  // 1700 becomes 1519.
  at.setX(qBound(available.left(), at.x(), available.right() - size.width()));
  at.setY(qBound(available.top(), at.y(), available.bottom() - size.height()));
  view_->move(at);
}

bool MenuBarWindow::eventFilter(QObject* watched, QEvent* event) {
  // Only observes: the base call returns false, so the view still gets its event.
  if (watched == view_.get() && event->type() == QEvent::Hide) sinceClosed_.start();
  return QObject::eventFilter(watched, event);
}

}  // namespace lark

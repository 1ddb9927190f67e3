/*
 * Passes snapshots and requests to open the window from other threads to the window through queued
 * calls on this object's thread. publish keeps just the newest snapshot in a slot guarded by a
 * mutex and posts applyLatest when the slot was empty, so a burst leads to one update.
 */
#include "LarkspireServer/MenuBar/MenuBarApp.hpp"

#include <QMetaObject>

namespace lark {

MenuBarApp::MenuBarApp(MenuBarActions& actions, platform::LoginItem& loginItem, Options options)
    : window_(std::make_unique<MenuBarWindow>(actions, loginItem, options)) {}

MenuBarApp::~MenuBarApp() = default;

void MenuBarApp::start() { window_->start(); }

void MenuBarApp::publish(MenuBarSnapshot snapshot) {
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    post = !pending_.has_value();
    pending_ = std::move(snapshot);
  }
  if (post)
    QMetaObject::invokeMethod(
        this, [this] { applyLatest(); }, Qt::QueuedConnection);
}

void MenuBarApp::applyLatest() {
  std::optional<MenuBarSnapshot> latest;
  {
    std::lock_guard lock(mutex_);
    // Emptying the slot lets the next publish post again. The window is updated after the lock is
    // released, so publishers do not wait for it.
    latest.swap(pending_);
  }
  if (latest) window_->setSnapshot(*latest);
}

void MenuBarApp::showWindow() {
  QMetaObject::invokeMethod(
      this, [this] { window_->reopenMenuWindow(); }, Qt::QueuedConnection);
}

}  // namespace lark

/*
 * Builds a menu bar view from sample snapshots, keeps it up to date and saves pictures of it.
 * Events are pumped after a view is shown or updated and before a picture is taken, so checks see
 * a finished layout. A test has to call show before update, because only show creates the view.
 */
#include "tests/MenuBar/UITestSupport.hpp"

#include <QCoreApplication>
#include <QPixmap>

#include "LarkspireServer/MenuBar/MenuBarWindow.hpp"

namespace menubartest {

std::filesystem::path screenshotFolder() {
  auto folder = std::filesystem::path(LARKSPIRE_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(folder);
  return folder;
}

std::filesystem::path screenshot(QWidget* widget, const std::string& name) {
  settle();
  auto path = screenshotFolder() / (name + ".png");
  QPixmap picture = widget->grab();
  EXPECT_FALSE(picture.isNull()) << name << " " << widget->width() << "x" << widget->height();
  EXPECT_TRUE(picture.save(QString::fromStdString(path.string()))) << path;
  return path;
}

void settle() {
  // Handling one event can post another, so a single round could leave the layout half done.
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

void WindowFixture::SetUp() {
  // Both are static state that outlives a test and would otherwise leak into the next one.
  ProjectIconView::cache().clear();
  MenuBarWindow::isOpen = false;
}

void WindowFixture::TearDown() { view.reset(); }

void WindowFixture::show(const MenuBarInputs& inputs) {
  view = std::make_unique<MenuBarView>(actions, loginItem, MenuBarTiming::immediate());
  view->setSnapshot(makeSnapshot(inputs));
  view->show();
  settle();
}

void WindowFixture::update(const MenuBarInputs& inputs) {
  view->setSnapshot(makeSnapshot(inputs));
  settle();
}

}  // namespace menubartest

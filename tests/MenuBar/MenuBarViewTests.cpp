// The window's pages, header, problem rows and dialogs, built from snapshots, clicked and keyed.
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include <thread>

#include "LarkspireServer/MenuBar/MenuBarApp.hpp"
#include "LarkspireServer/MenuBar/MenuBarWindow.hpp"
#include "tests/MenuBar/UITestSupport.hpp"

namespace menubartest {
namespace {

using Page = MenuBarView::Page;

// Adds nothing to WindowFixture and only gives the tests their group name. The inherited show()
// starts a window from inputs, update() gives that window new ones, and `view`, `actions` and
// `loginItem` are shared between the helpers and the test.
class MenuBarViewTest : public WindowFixture {};

TEST_F(MenuBarViewTest, QuietMainPage) {
  show(quietInputs());
  EXPECT_EQ(view->width(), MenuBarView::windowWidth);
  EXPECT_FALSE(view->toolchainLine()->isVisible());
  EXPECT_FALSE(view->problemSection(0)->isVisible());
  EXPECT_FALSE(view->problemSection(1)->isVisible());
  EXPECT_FALSE(view->updateSection()->isVisible());
  EXPECT_EQ(view->phoneButton()->toolTip(), "Get the iPhone app");
  EXPECT_EQ(view->settingsMenu()->toolTip(), "Settings");
  // The padding counts twice, once above and once below the page.
  EXPECT_EQ(view->pageHeight(Page::main), view->height() - 2 * MenuBarView::padding);
  screenshot(view.get(), "main-quiet");
}

TEST_F(MenuBarViewTest, EmptyWindowShowsTheHint) {
  MenuBarInputs in = quietInputs();
  in.projects.clear();
  in.toolchainProblems.reset();  // no check finished yet: no line, no gap
  show(in);
  EXPECT_TRUE(view->projectsSection()->hint()->isVisible());
  EXPECT_FALSE(view->projectsSection()->list()->isVisible());
  EXPECT_FALSE(view->toolchainLine()->isVisible());
  screenshot(view.get(), "main-empty");
}

TEST_F(MenuBarViewTest, ProblemRowsAndTheFirstToolchainProblem) {
  show(problemInputs());
  ASSERT_TRUE(view->toolchainLine()->isVisible());
  EXPECT_EQ(view->toolchainLine()->text(), "Xcode was not found. Install Xcode and select it with xcode-select.");
  ASSERT_TRUE(view->problemSection(0)->isVisible());
  EXPECT_EQ(view->problemSection(0)->title(), "Remote access");
  // The sections are fixed places: 0 is remote access and 1 is iCloud, whichever of them has a
  // problem.
  EXPECT_EQ(view->problemSection(0)->problem()->text(),
            "The relay server cannot be reached: The connection timed out after 10 seconds.");
  ASSERT_TRUE(view->problemSection(1)->isVisible());
  EXPECT_EQ(view->problemSection(1)->title(), "iCloud");
  const int withProblems = view->height();
  screenshot(view.get(), "main-problems");

  // The rows go when the services recover, and the window shrinks with them.
  update(quietInputs());
  EXPECT_FALSE(view->problemSection(0)->isVisible());
  EXPECT_FALSE(view->problemSection(1)->isVisible());
  EXPECT_LT(view->height(), withProblems);
}

TEST_F(MenuBarViewTest, LongProblemIsCutAfterFourLinesButTheToolchainLineIsNot) {
  MenuBarInputs in = problemInputs();
  std::string longText;
  for (int i = 0; i < 30; ++i) longText += "The relay refused the login of this computer. ";
  // The relay is connected and still shows a row, because a failed push is a problem of its own.
  // The repeated sentence has 46 characters, so the text comes to 1380, far beyond four lines.
  in.relay = {.kind = RelayStateKind::connected, .pushError = "Notification push failed: " + longText};
  in.toolchainProblems = std::vector<std::string>{longText};
  show(in);
  EXPECT_TRUE(view->problemSection(0)->problem()->label()->isTruncated());
  EXPECT_FALSE(view->toolchainLine()->label()->isTruncated());
  const int lineHeight = view->problemSection(0)->problem()->label()->fontMetrics().lineSpacing();
  // Two pixels of slack for rounding: with a line spacing of 16 the label may be 66 high.
  EXPECT_LE(view->problemSection(0)->problem()->label()->height(), 4 * lineHeight + 2);
  // Twice the limit of the other label, so passing this cannot be explained by a slightly larger
  // one.
  EXPECT_GT(view->toolchainLine()->label()->height(), 8 * lineHeight);
  screenshot(view.get(), "main-long-problems");
}

TEST_F(MenuBarViewTest, PhonePageByButtonBackByButtonAndEscape) {
  show(quietInputs());
  // Measured before it was ever shown, so the first switch animates to the right height.
  ASSERT_TRUE(view->pageHeight(Page::phoneApp));
  // The height is optional; the assertion above makes it valid to dereference here.
  const int phoneHeight = *view->pageHeight(Page::phoneApp);

  QTest::mouseClick(view->phoneButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(view->page(), Page::phoneApp);
  EXPECT_TRUE(view->phonePage()->isVisible());
  EXPECT_FALSE(view->mainPage()->isVisible());
  EXPECT_EQ(view->height(), phoneHeight + 2 * MenuBarView::padding);
  screenshot(view.get(), "phone-page");

  QTest::keyClick(view.get(), Qt::Key_Escape);
  settle();
  EXPECT_EQ(view->page(), Page::main);
  EXPECT_TRUE(view->mainPage()->isVisible());

  // Opened by a call this time, since only the way back is being tested.
  view->showPage(Page::phoneApp);
  QTest::mouseClick(view->phonePage()->backButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(view->page(), Page::main);
  EXPECT_EQ(view->phonePage()->backButton()->text(), "Back");
}

TEST_F(MenuBarViewTest, PageSwitchSlidesAndFadesOverItsDuration) {
  // The fixture's immediate timing would leave no slide to observe. Only the page switch gets a
  // duration, so nothing else moves during the measurement.
  MenuBarTiming timing = MenuBarTiming::immediate();
  timing.pageSwitchMs = 120;
  view = std::make_unique<MenuBarView>(actions, loginItem, timing);
  view->setSnapshot(makeSnapshot(quietInputs()));
  view->show();
  settle();
  const int mainHeight = view->height();
  view->showPage(Page::phoneApp);
  // qWait keeps the event loop running, which the animation needs; a plain sleep would freeze it.
  QTest::qWait(60);
  // Half way: both pages drawn, the main one moved towards the leading edge, the height between.
  EXPECT_TRUE(view->mainPage()->isVisible());
  EXPECT_TRUE(view->phonePage()->isVisible());
  // The pages move in opposite senses: the main page leaves to the left while the phone page comes
  // in from the right.
  EXPECT_LT(view->mainPage()->x(), 0);
  EXPECT_GT(view->phonePage()->x(), 0);
  // 60 and 120 ms make at least 180, well past the 120 ms of the switch.
  QTest::qWait(120);
  EXPECT_FALSE(view->mainPage()->isVisible());
  EXPECT_EQ(view->phonePage()->x(), 0);
  EXPECT_NE(view->height(), mainHeight);
}

TEST_F(MenuBarViewTest, ClosingResetsThePageAndTheDialog) {
  show(quietInputs());
  // No MenuBarWindow is created in this test: the flag is static and follows the view as it is
  // shown and hidden.
  EXPECT_TRUE(MenuBarWindow::isOpen);
  view->showPage(Page::phoneApp);
  view->present(WindowDialog{.title = "Notice", .message = "Text"});
  // Hides with both a page and a dialog open, so that one reset cannot hide the lack of the other.
  view->hide();
  settle();
  EXPECT_FALSE(MenuBarWindow::isOpen);
  view->show();
  settle();
  EXPECT_TRUE(MenuBarWindow::isOpen);
  EXPECT_EQ(view->page(), Page::main);
  EXPECT_FALSE(view->dialog());
  EXPECT_FALSE(view->dialogCard()->isVisible());
}

TEST_F(MenuBarViewTest, NoticeHasOneOkButtonOnReturn) {
  show(quietInputs());
  view->present(
      WindowDialog{.title = "Larkspire Is Up to Date", .message = "Version 1.0.0 (1) is the newest version."});
  settle();
  DialogCard* card = view->dialogCard();
  EXPECT_TRUE(card->isVisible());
  // A dialog without a destructive title is a notice, and so has nothing to cancel.
  EXPECT_FALSE(card->cancelButton()->isVisible());
  EXPECT_EQ(card->confirmButton()->text(), "OK");
  screenshot(view.get(), "dialog-notice");
  QTest::keyClick(view.get(), Qt::Key_Escape);  // a notice has no cancel binding
  EXPECT_TRUE(view->dialog());
  QTest::keyClick(view.get(), Qt::Key_Return);
  settle();
  EXPECT_FALSE(view->dialog());
  EXPECT_FALSE(card->isVisible());
  // lastDialog() still returns the dialog after dialog() has become empty.
  EXPECT_EQ(view->lastDialog()->title, "Larkspire Is Up to Date");
}

TEST_F(MenuBarViewTest, ConfirmationEscapeCancelsReturnDoesNothingDestructiveRunsOnce) {
  show(quietInputs());
  int runs = 0;
  // The same value is presented twice, first to be cancelled and then confirmed, so `runs` must go
  // from 0 to exactly 1.
  WindowDialog confirm{
      .title = "Remove Weather?", .message = "Sure?", .destructiveTitle = "Remove", .action = [&] { ++runs; }};
  view->present(confirm);
  settle();
  DialogCard* card = view->dialogCard();
  EXPECT_TRUE(card->cancelButton()->isVisible());
  EXPECT_EQ(card->cancelButton()->text(), "Cancel");
  EXPECT_EQ(card->confirmButton()->text(), "Remove");
  QTest::keyClick(view.get(), Qt::Key_Return);
  EXPECT_TRUE(view->dialog()) << "no button of a confirmation is bound to Return";
  QTest::keyClick(view.get(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(view->dialog());
  EXPECT_EQ(runs, 0);

  view->present(confirm);
  settle();
  QTest::mouseClick(card->confirmButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(view->dialog());
}

TEST_F(MenuBarViewTest, ClickOnTheDimmedAreaDismissesClickOnTheCardDoesNot) {
  show(quietInputs());
  int runs = 0;
  view->present(WindowDialog{.title = "T", .message = "M", .destructiveTitle = "Go", .action = [&] { ++runs; }});
  settle();
  DialogCard* card = view->dialogCard();
  // The point is relative to the inner card, so this click lands on its surface, away from the
  // buttons.
  QTest::mouseClick(card->card(), Qt::LeftButton, {}, QPoint(10, 10));
  settle();
  EXPECT_TRUE(view->dialog());
  // Here the target is the surrounding DialogCard, whose corner at (4, 4) lies outside the inner
  // card.
  QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(4, 4));
  settle();
  EXPECT_FALSE(view->dialog());
  EXPECT_EQ(runs, 0);
  // Clicks must fall through to the page from the moment of dismissal, or the vanishing dialog
  // would swallow them.
  EXPECT_TRUE(card->testAttribute(Qt::WA_TransparentForMouseEvents)) << "a fading card takes no clicks";
}

TEST_F(MenuBarViewTest, ASecondDialogReplacesTheFirst) {
  show(quietInputs());
  int first = 0, second = 0;
  view->present(WindowDialog{.title = "First", .message = "", .destructiveTitle = "A", .action = [&] { ++first; }});
  // Presented without settling in between, so the first dialog is replaced while it is still
  // appearing.
  view->present(WindowDialog{.title = "Second", .message = "", .destructiveTitle = "B", .action = [&] { ++second; }});
  settle();
  EXPECT_EQ(view->dialog()->title, "Second");
  QTest::mouseClick(view->dialogCard()->confirmButton(), Qt::LeftButton);
  // Replacing a dialog drops its action without running it.
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  // Same texts, another id: another dialog.
  WindowDialog again{.title = "Second", .message = ""};
  view->present(again);
  EXPECT_EQ(*view->lastDialog(), again);
}

TEST_F(MenuBarViewTest, ALongDialogGrowsAShortWindowAndItShrinksBack) {
  MenuBarInputs in = quietInputs();
  // Without projects the window is short, so the card cannot fit unless the window grows.
  in.projects.clear();
  show(in);
  const int before = view->height();
  std::string message;
  for (int i = 0; i < 25; ++i) message += "A long explanation of what happens next. ";
  view->present(WindowDialog{.title = "Update Check Failed", .message = message});
  settle();
  const int card = view->dialogCard()->cardHeight();
  // The window has to hold the whole card with at least 16 pixels to spare.
  EXPECT_GE(view->height(), card + 16);
  EXPECT_GT(view->height(), before);
  screenshot(view.get(), "dialog-long");
  view->dismissDialog();
  settle();
  // Equality, not just a smaller height: nothing of the dialog's size may remain.
  EXPECT_EQ(view->height(), before);
}

TEST_F(MenuBarViewTest, RemovalConfirmationRemovesExactlyThatProject) {
  MenuBarInputs in = quietInputs();
  show(in);
  // A copy, because the list it comes from is changed further down.
  const Project weather = in.projects[2];
  view->confirmRemoval(weather);
  settle();
  EXPECT_EQ(view->dialog()->title, "Remove Weather?");
  EXPECT_EQ(view->dialog()->message,
            "This project will no longer be buildable with Larkspire. The files will not be deleted.");
  screenshot(view.get(), "dialog-removal");
  QTest::mouseClick(view->dialogCard()->cancelButton(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(actions.removed.empty());

  view->confirmRemoval(weather);
  // Weather moves from index 2 to index 1 here. A removal that remembered the position would now
  // hit another project or none; the expected ID shows that it goes by identity.
  in.projects.erase(in.projects.begin());  // the list changes while the dialog is open
  update(in);
  QTest::mouseClick(view->dialogCard()->confirmButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(actions.removed, std::vector<tw::Uuid>{weather.id});
}

// The tray: a click opens the window, a second one while it is open does nothing.
TEST_F(MenuBarViewTest, TrayWindowOpensOnceAndStartsTheServicesOnce) {
  MenuBarWindow window(actions, loginItem, {.timing = MenuBarTiming::immediate(), .useTray = true});
  window.setSnapshot(makeSnapshot(rowStateInputs()));
  window.start();
  // The second call must not start the services again, hence the count of 1 below.
  window.start();
  EXPECT_EQ(actions.count("start"), 1);
  // With a tray, start() leaves the window closed until the icon is clicked.
  EXPECT_FALSE(MenuBarWindow::isOpen);
  window.trayClicked();
  settle();
  EXPECT_TRUE(MenuBarWindow::isOpen);
  // As a popup, the window is closed by Qt when the user clicks outside it.
  EXPECT_TRUE(window.view()->windowFlags().testFlag(Qt::Popup));
  window.trayClicked();
  settle();
  EXPECT_TRUE(window.view()->isVisible());
  EXPECT_EQ(window.icon(), MenuBarIcon::building);
  window.view()->hide();
  settle();
  window.reopenSoon();
  // reopenSoon() defers the opening, so the event loop has to run before the window can be seen.
  QTest::qWait(5);
  EXPECT_TRUE(MenuBarWindow::isOpen);
  // isOpen is static and shared by all tests; closing the window keeps it from leaking into the
  // next one.
  window.view()->hide();
}

TEST_F(MenuBarViewTest, WithoutATrayTheWindowIsOrdinaryAndOpensAtStart) {
  MenuBarWindow window(actions, loginItem, {.timing = MenuBarTiming::immediate(), .useTray = false});
  window.start();
  settle();
  EXPECT_FALSE(window.hasTray());
  EXPECT_TRUE(window.view()->isVisible());
  // An ordinary window stays open when another one gets the focus, which matters when there is no
  // tray icon to bring it back.
  EXPECT_FALSE(window.view()->windowFlags().testFlag(Qt::Popup));
  EXPECT_EQ(actions.count("start"), 1);
  window.view()->hide();
}

// Snapshots published from the main loop's thread reach the window; a burst shows the newest.
TEST_F(MenuBarViewTest, PublishedSnapshotsReachTheWindowNewestFirst) {
  MenuBarApp app(actions, loginItem, {.timing = MenuBarTiming::immediate(), .useTray = true});
  std::thread mainLoop([&] {
    for (int n = 1; n <= 5; ++n) {
      MenuBarInputs in = quietInputs();
      // The sizes run 2, 3, 1, 2, 3 for n = 1 to 5. The second snapshot has three projects too, so
      // the running build, present only in the fifth, tells the newest apart from it.
      in.projects.resize(static_cast<std::size_t>(n % 3 + 1));
      in.builds.current = n == 5 ? std::optional(job(in.projects[0], tw::BuildPhase::building)) : std::nullopt;
      app.publish(makeSnapshot(in));
    }
  });
  // This thread handles no events until the join returns, so publish() must not wait for the
  // window, and all five snapshots are sent before settle() deals with them.
  mainLoop.join();
  settle();
  EXPECT_EQ(app.window().view()->snapshot().projects.size(), 3u);
  EXPECT_EQ(app.window().icon(), MenuBarIcon::building);
  app.showWindow();
  settle();
  EXPECT_TRUE(MenuBarWindow::isOpen);
  app.window().view()->hide();
}

TEST_F(MenuBarViewTest, TrayImagesExistInBothVariants) {
  // A sheet of the three images on a light and a dark panel, at tray size and enlarged.
  QImage sheet(3 * 96, 2 * 96, QImage::Format_ARGB32);
  QPainter painter(&sheet);
  int column = 0;
  for (MenuBarIcon icon : {MenuBarIcon::idle, MenuBarIcon::building, MenuBarIcon::error}) {
    for (bool dark : {false, true}) {
      QIcon image = MenuBarWindow::trayImage(icon, dark);
      QPixmap pixmap = image.pixmap(QSize(22, 22));
      EXPECT_FALSE(pixmap.isNull());
      // Columns follow the icon and rows the panel: light cells start at y = 0, dark ones at y =
      // 96.
      const QRect cell(column * 96, dark ? 96 : 0, 96, 96);
      painter.fillRect(cell, dark ? QColor(0x2b, 0x2b, 0x2b) : QColor(0xf2, 0xf2, 0xf2));
      painter.drawPixmap(cell.topLeft() + QPoint(4, 4), image.pixmap(QSize(22, 22)));
      // The enlarged image covers 28 to 92 in its 96-pixel cell, clear of the small one, which
      // ends at 26.
      painter.drawPixmap(QRect(cell.topLeft() + QPoint(28, 28), QSize(64, 64)), image.pixmap(QSize(64, 64)));
    }
    ++column;
  }
  // Ends the drawing before the image is saved, so everything painted has reached it.
  painter.end();
  EXPECT_TRUE(sheet.save(QString::fromStdString((screenshotFolder() / "tray-icons.png").string())));
}

}  // namespace
}  // namespace menubartest

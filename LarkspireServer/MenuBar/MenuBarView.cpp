/*
 * Shows the latest snapshot on a main page, with a phone page beside it and a dialog card over
 * both. Snapshots, page progress and the dialog's height all end in relayout, which measures both
 * pages, places them and fixes the window's size. Two animations feed it: pageSwitch_ moves
 * progress_ between 0 and 1, and cardHeight_ moves dialogHeight_ towards the height the card
 * reports. dialog_ holds the open dialog and decides whether that height counts. Closing the
 * window resets the dialog and the page, so it opens on the main page next time.
 */
#include "LarkspireServer/MenuBar/MenuBarView.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLayout>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include "LarkspireServer/MenuBar/MenuBarStyle.hpp"
#include "LarkspireServer/MenuBar/MenuBarWindow.hpp"

namespace lark {

using namespace menubar_style;

namespace {
// 360 - 2 * 14 = 332 pixels, the width at which both pages are measured and placed.
constexpr int pageWidth = MenuBarView::windowWidth - 2 * MenuBarView::padding;
}

MenuBarView::MenuBarView(MenuBarActions& actions, platform::LoginItem& loginItem, MenuBarTiming timing, QWidget* parent)
    : QWidget(parent),
      actions_(actions),
      timing_(timing),
      pageArea_(new QWidget(this)),
      mainPage_(new QWidget(pageArea_)),
      phonePage_(new PhoneAppSection([this] { showPage(Page::main); }, pageArea_)),
      mainFade_(new QGraphicsOpacityEffect(mainPage_)),
      phoneFade_(new QGraphicsOpacityEffect(phonePage_)),
      phoneButton_(new QToolButton(mainPage_)),
      settings_(new SettingsMenu(
          actions, loginItem, [this](WindowDialog d) { present(std::move(d)); }, mainPage_)),
      toolchain_(new WarningLabel(0, mainPage_)),
      projects_(new ProjectsSection(
          actions, [this](const Project& p) { confirmRemoval(p); }, mainPage_)),
      updateDivider_(makeDivider(mainPage_)),
      update_(new UpdateSection(
          actions, [this](WindowDialog d) { present(std::move(d)); }, mainPage_)),
      card_(new DialogCard(timing, this)) {
  setWindowTitle(QStringLiteral("Larkspire"));
  setAutoFillBackground(true);
  setFocusPolicy(Qt::StrongFocus);

  auto* column = new QVBoxLayout(mainPage_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  // relayout sets the page's geometry by hand, so the layout must not impose a minimum size of its
  // own.
  column->setSizeConstraint(QLayout::SetNoConstraint);

  auto* header = new QHBoxLayout;
  header->setSpacing(4);
  auto* title = new QLabel(tr("Larkspire"), mainPage_);
  title->setFont(textFont(TextStyle::headline));
  header->addWidget(title);
  header->addStretch(1);
  phoneButton_->setAutoRaise(true);
  phoneButton_->setIcon(symbolIcon("apps.iphone.badge.plus", palette().color(QPalette::WindowText), 16));
  phoneButton_->setIconSize(QSize(16, 16));
  phoneButton_->setToolTip(tr("Get the iPhone app"));
  connect(phoneButton_, &QToolButton::clicked, this, [this] { showPage(Page::phoneApp); });
  header->addWidget(phoneButton_);
  header->addWidget(settings_);
  column->addLayout(header);

  toolchain_->hide();
  column->addWidget(toolchain_);
  column->addWidget(makeDivider(mainPage_));
  column->addWidget(projects_);
  // The slots are built once and hidden; setSnapshot fills and shows them, so a new snapshot
  // creates no widgets here.
  for (auto& slot : problems_) {
    slot.divider = makeDivider(mainPage_);
    slot.section = new ProblemSection(mainPage_);
    slot.divider->hide();
    slot.section->hide();
    column->addWidget(slot.divider);
    column->addWidget(slot.section);
  }
  updateDivider_->hide();
  update_->hide();
  column->addWidget(updateDivider_);
  column->addWidget(update_);

  // The effects stay off while a page stands still; setProgress turns them on during a switch.
  mainFade_->setEnabled(false);
  phoneFade_->setEnabled(false);
  mainPage_->setGraphicsEffect(mainFade_);
  phonePage_->setGraphicsEffect(phoneFade_);
  phonePage_->hide();
  // A page receives a LayoutRequest when its content changes size, which is how changes made
  // outside setSnapshot reach the window's height.
  mainPage_->installEventFilter(this);
  phonePage_->installEventFilter(this);

  projects_->onOpenPanelReturned = [this] {
    if (onOpenPanelReturned) onOpenPanelReturned();
  };

  pageSwitch_.setEasingCurve(QEasingCurve::InOutQuad);
  connect(&pageSwitch_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& v) { setProgress(v.toDouble()); });
  cardHeight_.setEasingCurve(QEasingCurve::InOutQuad);
  connect(&cardHeight_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    dialogHeight_ = v.toInt();
    relayout();
  });
  card_->onConfirm = [this] {
    if (dialog_) confirmDialog(*dialog_);
  };
  card_->onDismiss = [this] { dismissDialog(); };
  // Starts from the current dialogHeight_, so a card that changes height in mid-animation
  // continues from where the window is.
  card_->onCardHeight = [this](int h) {
    cardHeight_.stop();
    if (timing_.cardHeightMs == 0) {
      dialogHeight_ = h;
      relayout();
      return;
    }
    cardHeight_.setDuration(timing_.cardHeightMs);
    cardHeight_.setStartValue(dialogHeight_);
    cardHeight_.setEndValue(h);
    cardHeight_.start();
  };

  // An empty snapshot gives the sections a defined state and the window a measured size before
  // real data arrives.
  setSnapshot(MenuBarSnapshot{});
}

MenuBarView::~MenuBarView() {
  // The hide during QWidget's destructor no longer reaches this class's hideEvent, so the shared
  // flag is cleared here.
  if (isVisible()) MenuBarWindow::isOpen = false;
}

// The snapshot is the complete state: a part missing from it is hidden, not left as it was.
void MenuBarView::setSnapshot(const MenuBarSnapshot& s) {
  snapshot_ = s;
  toolchain_->setVisible(s.toolchainProblem.has_value());
  if (s.toolchainProblem) toolchain_->setText(QString::fromStdString(*s.toolchainProblem));
  projects_->setProjects(s.projects);
  // Slots are matched by index: one problem fills slot 0 and hides slot 1. Entries beyond the last
  // slot are not shown.
  for (std::size_t i = 0; i < problems_.size(); ++i) {
    const bool shown = i < s.problems.size();
    problems_[i].divider->setVisible(shown);
    problems_[i].section->setVisible(shown);
    if (shown) {
      problems_[i].section->set(QString::fromStdString(s.problems[i].title),
                                QString::fromStdString(s.problems[i].problem));
    }
  }
  updateDivider_->setVisible(s.update.has_value());
  update_->setVisible(s.update.has_value());
  if (s.update) update_->setState(*s.update, s.buildsActive);
  settings_->setState(s.settings, s.running);
  relayout();
}

int MenuBarView::measure(QWidget* page) const {
  QLayout* layout = page->layout();
  // Applies pending layout changes first, so that sections just shown or hidden count in the
  // height.
  layout->activate();
  return layout->hasHeightForWidth() ? layout->totalHeightForWidth(pageWidth) : layout->totalSizeHint().height();
}

std::optional<int> MenuBarView::pageHeight(Page page) const {
  auto found = pageHeights_.constFind(page);
  if (found == pageHeights_.constEnd()) return std::nullopt;
  return *found;
}

// The event filter runs before the page handles its own request, so the work waits for the next
// turn of the event loop. The flag folds several requests into one relayout.
void MenuBarView::scheduleRelayout() {
  if (relayoutPending_) return;
  relayoutPending_ = true;
  QTimer::singleShot(0, this, [this] {
    relayoutPending_ = false;
    relayout();
  });
}

bool MenuBarView::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == mainPage_ || watched == phonePage_) && event->type() == QEvent::LayoutRequest) scheduleRelayout();
  // The event is just observed; the base result lets it go on to the page.
  return QWidget::eventFilter(watched, event);
}

void MenuBarView::relayout() {
  // Both pages are measured at the page width every time, so the phone page's height is known
  // before it is first shown and a switch animates between two real heights.
  const int mainHeight = measure(mainPage_);
  const int phoneHeight = measure(phonePage_);
  pageHeights_[Page::main] = mainHeight;
  pageHeights_[Page::phoneApp] = phoneHeight;

  // With pages 300 and 500 high and t = 0.25 the area is 350. An open card 400 high raises it to
  // 400 + 16 - 28 = 388, and the window to 416, which leaves 8 pixels above and below the card.
  const double t = progress_;
  int area = qRound(mainHeight + (phoneHeight - mainHeight) * t);
  if (dialog_) area = qMax(area, qMax(dialogHeight_ + 16 - 2 * padding, 0));

  // The pages move as one strip: at t = 0.25 the main page starts at -83 and the phone page at
  // 249, exactly where the main page ends.
  mainPage_->setGeometry(qRound(-t * pageWidth), 0, pageWidth, mainHeight);
  phonePage_->setGeometry(qRound((1 - t) * pageWidth), 0, pageWidth, phoneHeight);
  pageArea_->setGeometry(padding, padding, pageWidth, area);
  setFixedSize(windowWidth, area + 2 * padding);
  // The dimming layer covers the whole window. Its resize makes the card centre itself again.
  card_->setGeometry(rect());
  card_->raise();
}

// Strictly between 0 and 1 both pages are visible and faded; at either end one is hidden and the
// other is drawn without an effect. The geometry follows last, when progress and visibility are
// settled.
void MenuBarView::setProgress(double t) {
  progress_ = t;
  const bool moving = t > 0 && t < 1;
  mainFade_->setEnabled(moving);
  phoneFade_->setEnabled(moving);
  mainFade_->setOpacity(1 - t);
  phoneFade_->setOpacity(t);
  mainPage_->setVisible(t < 1);
  phonePage_->setVisible(t > 0);
  relayout();
}

// page_ changes at once while progress_ catches up. Starting from the current progress lets a
// switch reversed at 0.6 run back from 0.6.
void MenuBarView::showPage(Page page) {
  page_ = page;
  const double target = page == Page::phoneApp ? 1.0 : 0.0;
  pageSwitch_.stop();
  if (timing_.pageSwitchMs == 0) {
    setProgress(target);
    return;
  }
  pageSwitch_.setDuration(timing_.pageSwitchMs);
  pageSwitch_.setStartValue(progress_);
  pageSwitch_.setEndValue(target);
  pageSwitch_.start();
}

void MenuBarView::present(WindowDialog dialog) {
  // Set before showDialog, because the card may report its height from inside that call and
  // relayout counts it just while dialog_ is set. lastDialog_ keeps its copy after the dismissal.
  dialog_ = dialog;
  lastDialog_ = dialog;
  card_->showDialog(dialog);
  relayout();
}

// Does nothing without an open dialog. The window gives up the card's height at once, while the
// card is still fading.
void MenuBarView::dismissDialog() {
  if (!dialog_) return;
  dialog_.reset();
  card_->fadeOut();
  relayout();
}

void MenuBarView::confirmDialog(const WindowDialog& dialog) {
  // The action runs first because the argument can refer to dialog_ itself, which dismissDialog
  // resets.
  if (dialog.action) dialog.action();
  dismissDialog();
}

void MenuBarView::confirmRemoval(const Project& project) {
  // The closure binds the actions object and not this view.
  present(removalDialog(project, [&actions = actions_](const tw::Uuid& id) { actions.removeProject(id); }));
}

void MenuBarView::appeared() { MenuBarWindow::isOpen = true; }

// The dialog is dropped before setProgress lays out again, so its height is no longer reserved.
// The page switch is stopped first, or its next frame would move the page away from 0.
void MenuBarView::disappeared() {
  MenuBarWindow::isOpen = false;
  dialog_.reset();
  card_->hideNow();
  pageSwitch_.stop();
  page_ = Page::main;
  setProgress(0);
}

void MenuBarView::keyPressEvent(QKeyEvent* event) {
  // The card gets the key first. While a dialog is open, a key it leaves unused does not switch
  // the page but goes to QWidget, which closes a popup on Escape.
  if (card_->handleKey(event->key())) {
    event->accept();
    return;
  }
  if (!dialog_ && page_ == Page::phoneApp && event->key() == Qt::Key_Escape) {
    phonePage_->back();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void MenuBarView::paintEvent(QPaintEvent*) {
  // A frameless popup gets a hairline edge so it stands apart from what lies behind it.
  if (!windowFlags().testFlag(Qt::Popup)) return;
  QPainter p(this);
  QColor edge = palette().color(QPalette::WindowText);
  edge.setAlphaF(0.2);
  p.setPen(edge);
  // A one-pixel outline extends one pixel past the rectangle's width and height, so both are
  // reduced to keep the right and bottom edges inside.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void MenuBarView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  appeared();
}

void MenuBarView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A spontaneous hide comes from the window system, for example on minimising, and keeps the open
  // dialog and page.
  if (!event->spontaneous()) disappeared();
}

}  // namespace lark

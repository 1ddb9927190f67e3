/*
 * Shows one project as a row that changes with its build job and with the mouse. Both setRow and
 * setHovering end in refresh, which rebuilds the visible state from row_ and hovering_, so the two
 * can change in any order. Presses and menu entries change nothing in the row itself; they go out
 * through actions_ or the remove callback, and the result comes back with a later setRow.
 */
#include "LarkspireServer/MenuBar/ProjectMenuRow.hpp"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "LarkspireServer/MenuBar/MenuBarStyle.hpp"

namespace lark {

using namespace menubar_style;

namespace {

// One line, cut with "…" at the end when it does not fit.
class ElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  void setFullText(const QString& text) {
    full_ = text;
    elide();
  }
  // A plain QLabel asks for room for its whole text and would widen the row; the small minimum
  // lets the layout squeeze it so that the text gets cut.
  QSize minimumSizeHint() const override { return QSize(20, QLabel::minimumSizeHint().height()); }
  // Measured from full_ and not from the cut text, or a label that was once cut would ask only for
  // the cut width and not grow back.
  QSize sizeHint() const override {
    return QSize(fontMetrics().horizontalAdvance(full_) + 2, QLabel::sizeHint().height());
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QLabel::resizeEvent(e);
    elide();
  }

 private:
  // The label's own text is the cut one, so text() can end in "…" while full_ keeps the whole
  // string for the next resize.
  void elide() { QLabel::setText(fontMetrics().elidedText(full_, Qt::ElideRight, qMax(0, width()))); }
  QString full_;
};

}  // namespace

ProjectMenuRow::ProjectMenuRow(MenuBarActions& actions, std::function<void(const Project&)> remove, QWidget* parent)
    : QWidget(parent),
      actions_(actions),
      remove_(std::move(remove)),
      icon_(new ProjectIconView(iconSize, this)),
      name_(new ElidedLabel(this)),
      subtitle_(new ElidedLabel(this)),
      trailing_(new QToolButton(this)),
      jobArea_(new QWidget(this)),
      progress_(new QProgressBar(jobArea_)),
      status_(new LimitedLabel(jobArea_)) {
  setAttribute(Qt::WA_Hover);
  setMouseTracking(true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(6, 0, 6, 0);
  column->setSpacing(0);

  auto* main = new QWidget(this);
  main->setMinimumHeight(minimumHeight);
  auto* line = new QHBoxLayout(main);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(10);
  line->addWidget(icon_, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  name_->setTextFormat(Qt::PlainText);
  name_->setFont(textFont(TextStyle::body));
  subtitle_->setTextFormat(Qt::PlainText);
  subtitle_->setFont(textFont(TextStyle::caption));
  texts->addWidget(name_);
  texts->addWidget(subtitle_);
  line->addLayout(texts, 1);
  trailing_->setAutoRaise(true);
  trailing_->setIconSize(QSize(14, 14));
  trailing_->setStyleSheet("QToolButton { border: none; padding: 1px; }");
  trailing_->setCursor(Qt::ArrowCursor);
  connect(trailing_, &QToolButton::clicked, this, [this] { trailingPressed(); });
  line->addWidget(trailing_, 0, Qt::AlignVCenter);
  column->addWidget(main);

  // The bar and the status line sit in one widget, so hiding jobArea_ takes both and their margins
  // out of the row's height.
  auto* jobColumn = new QVBoxLayout(jobArea_);
  jobColumn->setContentsMargins(0, 1, 0, 6);
  jobColumn->setSpacing(2);
  progress_->setRange(0, 1000);
  progress_->setTextVisible(false);
  progress_->setFixedHeight(4);
  progress_->setStyleSheet(
      QStringLiteral("QProgressBar { border: none; border-radius: 2px; background: rgba(0,0,0,28); }"
                     "QProgressBar::chunk { border-radius: 2px; background: %1; }")
          .arg(accent().name()));
  jobColumn->addWidget(progress_);
  status_->setFont(textFont(TextStyle::caption));
  status_->setMaxLines(2);
  setTextColor(status_, secondaryText());
  jobColumn->addWidget(status_);
  column->addWidget(jobArea_);
}

void ProjectMenuRow::setRow(const ProjectRow& row) {
  // The name test covers the first call: a row equal to the default row_ must still be drawn once,
  // and until then the label is empty.
  if (row == row_ && !name_->text().isEmpty()) return;
  row_ = row;
  refresh();
}

void ProjectMenuRow::refresh() {
  const Project& p = row_.project;
  icon_->setIcon(p.iconHash, row_.iconFile);
  // The member is a plain QLabel because ElidedLabel is known only in this file; the cast holds
  // because the constructor puts an ElidedLabel there.
  static_cast<ElidedLabel*>(name_)->setFullText(QString::fromStdString(p.displayName));
  auto* subtitle = static_cast<ElidedLabel*>(subtitle_);
  // A job's summary wins over the row's own subtitle, and is shown in the secondary colour even
  // when subtitleIsError is set.
  if (row_.job) {
    subtitle->setFullText(QString::fromStdString(row_.job->summary));
    setTextColor(subtitle_, secondaryText());
    subtitle_->show();
  } else if (row_.subtitle) {
    subtitle->setFullText(QString::fromStdString(*row_.subtitle));
    setTextColor(subtitle_, row_.subtitleIsError ? destructive() : secondaryText());
    subtitle_->show();
  } else {
    subtitle->setFullText(QString());
    subtitle_->hide();
  }
  if (row_.job) {
    trailing_->setIcon(symbolIcon("xmark.circle.fill", secondaryText(), 14));
    trailing_->setToolTip(tr("Cancel build"));
    trailing_->show();
    // Progress is a fraction put on the bar's 0 to 1000 scale: 0.25 gives 250, and 1.3 is first
    // cut to 1.0 and gives 1000.
    progress_->setValue(qRound(qBound(0.0, row_.job->progress, 1.0) * 1000));
    status_->setFullText(QString::fromStdString(row_.job->statusLine));
    jobArea_->show();
  } else {
    jobArea_->hide();
    // Without a job the button is there only under the mouse; with one it stays visible, so a
    // build can be cancelled without hovering first.
    if (hovering_) {
      trailing_->setIcon(symbolIcon("minus.circle.fill", secondaryText(), 14));
      trailing_->setToolTip(tr("Remove from Larkspire"));
      trailing_->show();
    } else {
      trailing_->hide();
    }
  }
  setToolTip(QString::fromStdString(row_.tooltip));
  update();
}

void ProjectMenuRow::trailingPressed() {
  // The same test on row_.job picks the icon in refresh, so a press does what the button shows.
  if (row_.job) {
    actions_.cancelBuild(row_.job->id);
  } else if (remove_) {
    remove_(row_.project);
  }
}

void ProjectMenuRow::setHovering(bool hovering) {
  if (hovering == hovering_) return;
  hovering_ = hovering;
  refresh();
}

void ProjectMenuRow::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  setHovering(true);
}

void ProjectMenuRow::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  setHovering(false);
}

QMenu* ProjectMenuRow::makeContextMenu(QWidget* parent) {
  auto* menu = new QMenu(parent);
  // The entries work on copies, because setRow may replace row_ while the menu is open; they still
  // act on the project it was opened for.
  const Project project = row_.project;
  menu->addAction(tr("Refresh Schemes"), this, [this, id = project.id] { actions_.refreshSchemes(id); });
  menu->addAction(tr("Show in Finder"), this,
                  [this, path = project.path] { actions_.showInFileManager(std::filesystem::path(path)); });
  menu->addSeparator();
  menu->addAction(tr("Remove…"), this, [this, project] {
    if (remove_) remove_(project);
  });
  return menu;
}

void ProjectMenuRow::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = makeContextMenu(this);
  // popup() returns at once, so the menu has to delete itself when it closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
}

void ProjectMenuRow::paintEvent(QPaintEvent*) {
  if (!hovering_) return;
  QPainter p(this);
  QColor tint = palette().color(QPalette::WindowText);
  // A 6% wash of the text colour, so the tint follows a light or dark palette.
  tint.setAlphaF(0.06);
  fillRoundedRect(p, QRectF(rect()), 6, tint);
}

}  // namespace lark

/*
 * Keeps the list of projects on screen and turns drops and picked folders into addProjects calls.
 * Neither a drop nor a pick touches the list: rows appear, move and go only in setProjects, which
 * reuses the widgets of projects that stay. Drags over the list area arrive through an event
 * filter, which also drives the outline. The list's height is worked out again when the rows
 * change and when the area is resized.
 */
#include "LarkspireServer/MenuBar/ProjectsSection.hpp"

#include <QAbstractItemView>
#include <QDragEnterEvent>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QVBoxLayout>
#include <set>

#include "LarkspireServer/Catalog/ProjectStore.hpp"
#include "LarkspireServer/MenuBar/MenuBarStyle.hpp"

namespace lark {

using namespace menubar_style;

namespace {

// The list area: hint or list, with the drop outline drawn over it while a drag hovers.
class DropArea : public QWidget {
 public:
  // Qt delivers drag events only to widgets that accept drops; without this the section's event
  // filter would see none.
  explicit DropArea(QWidget* parent) : QWidget(parent) { setAcceptDrops(true); }
};

// Draws the outline above the area's children.
class DropOutline : public QWidget {
 public:
  explicit DropOutline(QWidget* parent) : QWidget(parent) {
    // While shown, the outline covers the whole area, so it has to let the mouse through to the
    // rows.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The 2 px pen is centred on the path; moving the path in by 1 px keeps the outer half of the
    // line inside the widget.
    path.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    p.setPen(QPen(accent(), 2));
    p.drawPath(path);
  }
};

// Web links and other URLs that are not local files are left out, so a drop of only those gives an
// empty list, which dropURLs refuses.
std::vector<std::filesystem::path> localPaths(const QMimeData* mime) {
  std::vector<std::filesystem::path> paths;
  if (!mime || !mime->hasUrls()) return paths;
  for (const QUrl& url : mime->urls()) {
    if (url.isLocalFile()) paths.emplace_back(url.toLocalFile().toStdString());
  }
  return paths;
}

}  // namespace

ProjectsSection::ProjectsSection(MenuBarActions& actions, std::function<void(const Project&)> remove, QWidget* parent)
    : QWidget(parent),
      actions_(actions),
      remove_(std::move(remove)),
      add_(new QToolButton(this)),
      area_(new DropArea(this)),
      hint_(new QLabel(area_)),
      scroll_(new QScrollArea(area_)),
      listContent_(new QWidget) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);

  auto* header = new QHBoxLayout;
  auto* title = new QLabel(tr("Projects"), this);
  title->setFont(textFont(TextStyle::subheadline, true));
  header->addWidget(title);
  header->addStretch(1);
  add_->setAutoRaise(true);
  add_->setIcon(symbolIcon("plus", palette().color(QPalette::WindowText), 12));
  add_->setIconSize(QSize(12, 12));
  add_->setToolTip(tr("Add an Xcode project or workspace"));
  connect(add_, &QToolButton::clicked, this, [this] { addWithOpenPanel(); });
  header->addWidget(add_);
  column->addLayout(header);

  auto* areaLayout = new QVBoxLayout(area_);
  areaLayout->setContentsMargins(0, 0, 0, 0);
  areaLayout->setSpacing(0);
  hint_->setText(tr("Drag an .xcodeproj or .xcworkspace onto the menu bar icon, or click +."));
  hint_->setFont(textFont(TextStyle::callout));
  hint_->setAlignment(Qt::AlignCenter);
  hint_->setWordWrap(true);
  hint_->setMinimumHeight(50);
  setTextColor(hint_, secondaryText());
  areaLayout->addWidget(hint_);

  auto* rows = new QVBoxLayout(listContent_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  // The stretch stays behind the rows, which setProjects inserts by index from 0, and keeps a
  // short list at the top.
  rows->addStretch(1);
  // The scroll area takes ownership of listContent_, which was made without a parent.
  scroll_->setWidget(listContent_);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->viewport()->setAutoFillBackground(false);
  // A slim indicator in place of the full scroll bar with arrows.
  scroll_->verticalScrollBar()->setStyleSheet(
      "QScrollBar:vertical { width: 6px; background: transparent; margin: 0; }"
      "QScrollBar::handle:vertical { background: rgba(0,0,0,70); border-radius: 3px; min-height: 24px; }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }");
  listContent_->setAutoFillBackground(false);
  areaLayout->addWidget(scroll_);
  scroll_->hide();
  column->addWidget(area_);

  auto* outline = new DropOutline(area_);
  outline->setObjectName("dropOutline");
  area_->installEventFilter(this);
  setProjects({});
}

bool ProjectsSection::eventFilter(QObject* watched, QEvent* event) {
  if (watched != area_) return QWidget::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::DragEnter: {
      auto* e = static_cast<QDragEnterEvent*>(event);
      // Any URL is enough to show the outline; whether it leads to a new project is decided only
      // at the drop.
      if (e->mimeData()->hasUrls()) {
        e->acceptProposedAction();
        setDropTargeted(true);
      } else {
        e->ignore();
      }
      return true;
    }
    case QEvent::DragMove: {
      auto* e = static_cast<QDragMoveEvent*>(event);
      if (e->mimeData()->hasUrls()) e->acceptProposedAction();
      return true;
    }
    case QEvent::DragLeave: setDropTargeted(false); return true;
    case QEvent::Drop: {
      auto* e = static_cast<QDropEvent*>(event);
      // Qt sends no DragLeave after a drop, so the outline is cleared here, before the drop is
      // either taken or refused.
      setDropTargeted(false);
      if (dropURLs(localPaths(e->mimeData()))) {
        e->acceptProposedAction();
      } else {
        e->setDropAction(Qt::IgnoreAction);
        e->ignore();
      }
      return true;
    }
    case QEvent::Resize:
      // The outline is in no layout, so it must follow the area's size by hand.
      if (auto* outline = area_->findChild<QWidget*>("dropOutline")) outline->setGeometry(area_->rect());
      updateListHeight();
      break;
    default: break;
  }
  return QWidget::eventFilter(watched, event);
}

void ProjectsSection::setDropTargeted(bool targeted) {
  dropTargeted_ = targeted;
  if (auto* outline = area_->findChild<QWidget*>("dropOutline")) {
    outline->setGeometry(area_->rect());
    outline->setVisible(targeted);
    outline->raise();
  }
}

std::vector<std::filesystem::path> ProjectsSection::newProjectURLs(
    const std::vector<std::filesystem::path>& urls) const {
  std::set<std::string> known;
  for (const ProjectRow& row : rows_) known.insert(row.project.path);
  std::vector<std::filesystem::path> found;
  for (const auto& url : urls) {
    auto bundle = ProjectStore::projectFileURL(url);
    if (!bundle) continue;
    std::string path = standardizedFileURL(*bundle).string();
    // insert() fails for a path already in the set, which rules out listed projects and repeats
    // within urls alike. With A listed, a drop of A, B and B gives B once.
    if (known.insert(path).second) found.push_back(*bundle);
  }
  return found;
}

bool ProjectsSection::dropURLs(const std::vector<std::filesystem::path>& urls) {
  // The store adds on the main loop; whether the drop counts is decided here by the same test,
  // so a drop of nothing new is refused at once.
  if (newProjectURLs(urls).empty()) return false;
  // The whole drop is handed on, known projects included, and not just the new ones found above.
  actions_.addProjects(urls);
  return true;
}

void ProjectsSection::addWithOpenPanel() {
  // One picker at a time: a second click on the add button brings the open one to the front.
  if (panel_) {
    panel_->raise();
    return;
  }
  panel_ = new QFileDialog(window(), tr("Add Xcode Project or Workspace"));
  panel_->setAttribute(Qt::WA_DeleteOnClose);
  // An .xcodeproj or .xcworkspace is a folder here: the picker chooses folders, several at once.
  panel_->setOption(QFileDialog::DontUseNativeDialog);
  panel_->setFileMode(QFileDialog::Directory);
  panel_->setOption(QFileDialog::ShowDirsOnly);
  panel_->setLabelText(QFileDialog::Accept, tr("Add"));
  connect(panel_, &QFileDialog::finished, this, [this](int result) {
    std::vector<std::filesystem::path> chosen;
    if (result == QDialog::Accepted) {
      // The dialog's own answer names one folder; several picked in its list come from the list.
      QStringList picked = picked_;
      // With two or more folders selected the list is used as it stands; with none or one the
      // dialog's answer is used, which also covers a typed path.
      if (picked.size() < 2) picked = panel_->selectedFiles();
      for (const QString& file : picked) {
        std::filesystem::path path(file.toStdString());
        // The picker lets any folder be chosen, so those that are no project are dropped here.
        if (ProjectStore::projectFileURL(path)) chosen.push_back(path);
      }
    }
    // The dialog deletes itself on closing, so the pointer is cleared first; the callback below
    // already sees openPanel() as null and may open a new picker.
    panel_ = nullptr;
    if (onOpenPanelReturned) onOpenPanelReturned();
    if (!chosen.empty()) actions_.addProjects(std::move(chosen));
  });
  panel_->open();
  // The list views exist once the dialog is up.
  picked_.clear();
  // This reaches into the views of Qt's own dialog, which is why the native one is turned off
  // above: it has no such child widgets.
  for (auto* view : panel_->findChildren<QAbstractItemView*>()) {
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The dialog's list and tree views share one selection model, so following the tree view
    // covers both.
    if (view->objectName() != "treeView" || !view->selectionModel()) continue;
    connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this, view] {
      picked_.clear();
      for (const QModelIndex& index : view->selectionModel()->selectedIndexes()) {
        // A selected row in the tree has one index per column; taking column 0 alone lists each
        // folder once.
        if (index.column() == 0) picked_ << index.data(QFileSystemModel::FilePathRole).toString();
      }
    });
  }
}

ProjectMenuRow* ProjectsSection::row(const tw::Uuid& id) const { return rowWidgets_.value(id, nullptr); }

// Ids must be unique within rows, since the widgets are kept in a map by id and a second row with
// the same id would displace the first.
void ProjectsSection::setProjects(const std::vector<ProjectRow>& rows) {
  rows_ = rows;
  auto* layout = static_cast<QVBoxLayout*>(listContent_->layout());
  QMap<tw::Uuid, ProjectMenuRow*> kept;
  for (const ProjectRow& row : rows) {
    ProjectMenuRow* widget = rowWidgets_.take(row.project.id);
    if (!widget) widget = new ProjectMenuRow(actions_, remove_, listContent_);
    widget->setRow(row);
    kept.insert(row.project.id, widget);
  }
  // take() has removed each project that is still listed, so what is left belongs to projects that
  // are gone. For A, B, C followed by C, A only B remains. deleteLater lets a row finish an event
  // handler it may be in.
  for (ProjectMenuRow* gone : rowWidgets_) gone->deleteLater();
  rowWidgets_ = kept;
  // Re-order the rows as the store orders them; a row keeps its widget (and hover) by project id.
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    ProjectMenuRow* widget = rowWidgets_.value(rows[i].project.id);
    layout->removeWidget(widget);
    layout->insertWidget(i, widget);
    // A child added to a parent that is already visible stays hidden until it is shown.
    widget->show();
  }
  hint_->setVisible(rows.empty());
  scroll_->setVisible(!rows.empty());
  updateListHeight();
}

void ProjectsSection::updateListHeight() {
  if (rows_.empty()) return;
  // Applies pending layout changes first, so the rows are measured with their current content.
  listContent_->layout()->activate();
  // The viewport may have no width yet; the section's own width stands in for it.
  const int width = scroll_->viewport()->width() > 0 ? scroll_->viewport()->width() : this->width();
  int content = 0;
  for (ProjectMenuRow* row : rowWidgets_) {
    content +=
        row->layout()->hasHeightForWidth() ? row->layout()->totalHeightForWidth(width) : row->sizeHint().height();
  }
  // The rows have no spacing or margins between them, so their sum is the full height. Three rows
  // of 40 px give 120; eight give 320, which is cut to 240 and scrolls.
  scroll_->setFixedHeight(qMin(content, maximumListHeight));
  updateGeometry();
}

}  // namespace lark

// The projects section and its rows: every row state, hover, the context menu, adding through
// the open dialog and by dropping folders.
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListView>
#include <set>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>

#include "LarkspireServer/MenuBar/MenuBarStyle.hpp"
#include "tests/MenuBar/UITestSupport.hpp"

namespace menubartest {
namespace {

// Drives the projects list in a shown window and checks both ends: what a row displays for given
// inputs, and which calls the clicks, menu entries, drops and the open dialog leave in the
// recorded actions. A test builds a MenuBarInputs value, passes it to show(), and passes a changed
// copy to update() when the same window has to follow. Rows are looked up by project id. Drops,
// the open dialog and icons work on real files and folders in a temporary directory, because the
// code under test looks at what is on disk.
class ProjectsSectionTest : public WindowFixture {
 protected:
  // Sample ids are random, so the name has to be resolved in the very inputs that were shown; an
  // id from a second call of rowStateInputs() would match no row. An unknown name gives null, and
  // of two projects with the same name the first one wins.
  ProjectMenuRow* rowNamed(const MenuBarInputs& in, const std::string& name) {
    for (const Project& p : in.projects) {
      if (p.displayName == name) return view->projectsSection()->row(p.id);
    }
    return nullptr;
  }
  larktest::TempDir dir;
};

TEST_F(ProjectsSectionTest, EveryRowState) {
  MenuBarInputs in = rowStateInputs();
  show(in);
  // A null subtitle demands a hidden label, while a null status only skips the status check. The
  // job flag stands for both the progress bar and the cancel button, which have to appear
  // together.
  struct Case {
    const char* name;
    const char* subtitle;
    bool job;
    const char* status;
  };
  std::vector<Case> cases{
      {"Weather", nullptr, false, nullptr},
      {"Sketchpad", "Reading schemes…", false, nullptr},
      {"Ledger", "xcodebuild -list failed: The project file Ledger.xcodeproj is damaged and cannot be opened.", false,
       nullptr},
      {"Notebook", "Notebook · Debug · Ada's iPad", true, "Waiting for 1 build ahead"},
      {"Field Notes", "Field Notes · Debug · Ada's iPhone", true, "Waiting for 3 builds ahead"},
      {"Atlas", "Atlas · Release · Vision Pro", true, "Queued"},
      {"Lighthouse", "Lighthouse · Debug · Ada's iPhone", true, "Compiling ContentView.swift"},
      {"Menu Tool", "Menu Tool · Debug", true, "Resolving packages"},
  };
  for (const auto& c : cases) {
    ProjectMenuRow* row = rowNamed(in, c.name);
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(row->subtitleLabel()->isVisible(), c.subtitle != nullptr) << c.name;
    if (c.subtitle) {
      // The text is compared in the row's data, not in the label: a row with a job has it in
      // job->summary, the others in subtitle. Reading subtitle is fine here because the table
      // expects a text for this row.
      EXPECT_EQ(row->row().job ? row->row().job->summary : *row->row().subtitle, c.subtitle) << c.name;
    }
    EXPECT_EQ(row->progressBar()->isVisible(), c.job) << c.name;
    if (c.status) {
      EXPECT_EQ(row->statusLabel()->fullText().toStdString(), c.status) << c.name;
    }
    // With a job the cancel button shows without hovering; without one nothing shows.
    EXPECT_EQ(row->trailingButton()->isVisible(), c.job) << c.name;
    if (c.job) {
      EXPECT_EQ(row->trailingButton()->toolTip(), "Cancel build");
    }
  }
  ProjectMenuRow* building = rowNamed(in, "Lighthouse");
  // The sample's progress of 0.42 becomes 420, so the bar counts in thousandths.
  EXPECT_EQ(building->progressBar()->value(), 420);
  EXPECT_EQ(rowNamed(in, "Atlas")->progressBar()->value(), 0) << "no progress: an empty bar";
  ProjectMenuRow* failing = rowNamed(in, "Ledger");
  // The indexes follow the order set in rowStateInputs(): 2 is Ledger and 7 is Weather. A failing
  // row explains itself with the whole error in its tooltip, an idle one gives its path.
  EXPECT_EQ(failing->toolTip().toStdString(), *in.projects[2].lastError);
  EXPECT_EQ(failing->subtitleLabel()->palette().color(QPalette::WindowText), lark::menubar_style::destructive());
  EXPECT_EQ(rowNamed(in, "Weather")->toolTip().toStdString(), in.projects[7].path);
  screenshot(view.get(), "rows-all-states");

  // Eight rows of 40 px and more: the list stops at 240 and scrolls.
  EXPECT_EQ(view->projectsSection()->list()->height(), ProjectsSection::maximumListHeight);
}

TEST_F(ProjectsSectionTest, EachRowStateAlone) {
  MenuBarInputs all = rowStateInputs();
  for (std::size_t i = 0; i < all.projects.size(); ++i) {
    MenuBarInputs in = all;
    // Only the projects are cut down to one. The builds stay complete, so the row keeps its own
    // job and queue position, while the other jobs refer to projects that are not in the list.
    in.projects = {all.projects[i]};
    show(in);
    std::string name = all.projects[i].displayName;
    // std::tolower needs a value in the range of unsigned char, or a negative char would be
    // undefined behaviour. "Field Notes" turns into "field-notes", which gives the picture name
    // "row-field-notes".
    for (char& c : name) c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    screenshot(view->projectsSection(), "row-" + name);
  }
}

TEST_F(ProjectsSectionTest, TwelveProjectsScroll) {
  MenuBarInputs in = quietInputs();
  in.projects.clear();
  // Twelve rows of at least 40 px need 480 px, twice the limit of 240, so the scroll bar must get
  // a range above zero.
  for (int i = 0; i < 12; ++i) in.projects.push_back(project("Project " + std::to_string(i + 1)));
  show(in);
  QScrollArea* list = view->projectsSection()->list();
  EXPECT_EQ(list->height(), ProjectsSection::maximumListHeight);
  EXPECT_GT(list->verticalScrollBar()->maximum(), 0);
  screenshot(view.get(), "rows-twelve");

  // Going down to two projects has to give the height back. The same list pointer is read after
  // the update, so the section must keep its scroll area and only change its content.
  in.projects.resize(2);
  update(in);
  EXPECT_LT(list->height(), ProjectsSection::maximumListHeight);
  EXPECT_GE(list->height(), 2 * ProjectMenuRow::minimumHeight);
}

TEST_F(ProjectsSectionTest, HoverShowsRemoveAndTintCancelWorksWithoutHover) {
  MenuBarInputs in = rowStateInputs();
  show(in);
  ProjectMenuRow* weather = rowNamed(in, "Weather");
  // Hover is set directly instead of by moving a pointer. The list cannot show all eight rows at
  // once, so the row is scrolled into view before it is pictured and clicked.
  weather->setHovering(true);
  view->projectsSection()->list()->ensureWidgetVisible(weather);
  settle();
  EXPECT_TRUE(weather->trailingButton()->isVisible());
  EXPECT_EQ(weather->trailingButton()->toolTip(), "Remove from Larkspire");
  screenshot(view->projectsSection(), "row-hover");
  QTest::mouseClick(weather->trailingButton(), Qt::LeftButton);
  settle();
  ASSERT_TRUE(view->dialog());
  EXPECT_EQ(view->dialog()->title, "Remove Weather?");
  view->dismissDialog();
  weather->setHovering(false);
  EXPECT_FALSE(weather->trailingButton()->isVisible());

  ProjectMenuRow* building = rowNamed(in, "Lighthouse");
  QTest::mouseClick(building->trailingButton(), Qt::LeftButton);
  // Cancelling passes on the id of the build, not of the project; job() gives each build a random
  // id of its own.
  EXPECT_EQ(actions.cancelled, std::vector<tw::Uuid>{in.builds.current->id});
}

TEST_F(ProjectsSectionTest, ContextMenuReachesTheActions) {
  MenuBarInputs in = quietInputs();
  show(in);
  const Project& p = in.projects[0];
  ProjectMenuRow* row = view->projectsSection()->row(p.id);
  // Made without a parent, the menu is deleted by no other object, so the unique_ptr has to own
  // it.
  std::unique_ptr<QMenu> menu(row->makeContextMenu(nullptr));
  QList<QAction*> entries = menu->actions();
  ASSERT_EQ(entries.size(), 4);
  EXPECT_EQ(entries[0]->text(), "Refresh Schemes");
  EXPECT_EQ(entries[1]->text(), "Show in Finder");
  EXPECT_TRUE(entries[2]->isSeparator());
  EXPECT_EQ(entries[3]->text(), "Remove…");
  menu->popup(QPoint(0, 0));
  screenshot(menu.get(), "row-context-menu");
  menu->hide();

  entries[0]->trigger();
  entries[1]->trigger();
  EXPECT_EQ(actions.refreshed, std::vector<tw::Uuid>{p.id});
  EXPECT_EQ(actions.shown, std::vector<std::filesystem::path>{p.path});
  // This entry opens a dialog first; once its confirm button is clicked, exactly one removal is on
  // record.
  entries[3]->trigger();
  settle();
  ASSERT_TRUE(view->dialog());
  EXPECT_EQ(view->dialog()->title, "Remove " + p.displayName + "?");
  QTest::mouseClick(view->dialogCard()->confirmButton(), Qt::LeftButton);
  EXPECT_EQ(actions.removed, std::vector<tw::Uuid>{p.id});
}

// A drop as the platform delivers it, onto the list area.
bool drop(ProjectsSection* section, const std::vector<std::filesystem::path>& paths, bool leaveOpen = false) {
  // The events only borrow the data; it lives as long as this call, whichever way it returns.
  QMimeData data;
  auto* mime = &data;
  QList<QUrl> urls;
  for (const auto& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p.string()));
  mime->setUrls(urls);
  QWidget* area = section->listArea();
  const QPoint at = area->rect().center();
  // Qt announces a drag with an enter event before the drop, so both are sent in that order. The
  // drop is sent even when the enter event was refused, which makes the returned value the drop's
  // own answer.
  QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(area, &enter);
  // Stopping after the enter event keeps the section in its drop-target state, so the outline can
  // be pictured. The result then tells whether the enter event was accepted, and the state lasts
  // until a leave event or a drop follows.
  if (leaveOpen) return enter.isAccepted();
  QDropEvent dropEvent(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(area, &dropEvent);
  return dropEvent.isAccepted();
}

TEST_F(ProjectsSectionTest, DropAddsProjectFoldersAndRefusesTheRest) {
  MenuBarInputs in = quietInputs();
  in.projects.clear();
  show(in);
  // Xcode projects and workspaces are folders, so an empty directory with the right extension is
  // enough to stand for one.
  std::filesystem::create_directories(dir / "Weather.xcodeproj");
  std::filesystem::create_directories(dir / "Atlas" / "Atlas.xcworkspace");
  std::filesystem::create_directories(dir / "Plain");
  larktest::writeText(dir / "notes.txt", "text");
  ProjectsSection* section = view->projectsSection();

  // Over the hint of an empty list the outline shows as well.
  EXPECT_TRUE(drop(section, {dir / "notes.txt"}, true));
  // A lone text file already turns the outline on, yet the same file is refused below when it is
  // dropped: the paths are judged at the drop, not on entering.
  EXPECT_TRUE(section->isDropTargeted());
  screenshot(view.get(), "drop-outline-empty");
  QDragLeaveEvent leave;
  QCoreApplication::sendEvent(section->listArea(), &leave);
  EXPECT_FALSE(section->isDropTargeted());

  EXPECT_FALSE(drop(section, {dir / "notes.txt"})) << "a plain text file";
  EXPECT_FALSE(drop(section, {dir / "Plain"})) << "a folder without a project";
  EXPECT_TRUE(actions.added.empty());
  EXPECT_FALSE(section->isDropTargeted());

  EXPECT_TRUE(drop(section, {dir / "notes.txt", dir / "Atlas"})) << "one project among other files";
  ASSERT_EQ(actions.added.size(), 1u);
  // One usable path is enough for the whole drop, and the list is passed on unfiltered, notes.txt
  // included. The open dialog differs here: it drops the folders that name no project.
  EXPECT_EQ(actions.added[0], (std::vector<std::filesystem::path>{dir / "notes.txt", dir / "Atlas"}));

  // A project already in the list is refused.
  Project known = project("Weather");
  // The stored path has no trailing slash, so the second refusal below only works if paths are
  // compared in a normalised form and not as plain text.
  known.path = (dir / "Weather.xcodeproj").string();
  in.projects = {known};
  update(in);
  EXPECT_FALSE(drop(section, {dir / "Weather.xcodeproj"}));
  EXPECT_FALSE(drop(section, {dir / "Weather.xcodeproj/"})) << "the same bundle written differently";
  EXPECT_EQ(actions.added.size(), 1u);
  // A known project does not block the drop as long as a new one comes with it.
  EXPECT_TRUE(drop(section, {dir / "Weather.xcodeproj", dir / "Atlas"}));
  EXPECT_TRUE(drop(section, {dir / "Atlas"}, true));
  screenshot(view.get(), "drop-outline-list");
}

TEST_F(ProjectsSectionTest, OpenDialogPicksFoldersAndAddsThem) {
  MenuBarInputs in = quietInputs();
  show(in);
  std::filesystem::create_directories(dir / "Weather.xcodeproj");
  std::filesystem::create_directories(dir / "Atlas" / "Atlas.xcworkspace");
  std::filesystem::create_directories(dir / "Plain");
  int returned = 0;
  view->onOpenPanelReturned = [&] { ++returned; };
  // The click has to return while the dialog is still open. A dialog run with a blocking exec()
  // would hold the test here, and nothing would be left to operate it.
  QTest::mouseClick(view->projectsSection()->addButton(), Qt::LeftButton);
  settle();
  QFileDialog* panel = view->projectsSection()->openPanel();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->windowTitle(), "Add Xcode Project or Workspace");
  EXPECT_EQ(panel->labelText(QFileDialog::Accept), "Add");
  EXPECT_EQ(panel->fileMode(), QFileDialog::Directory);
  EXPECT_EQ(view->projectsSection()->addButton()->toolTip(), "Add an Xcode project or workspace");
  panel->setDirectory(QString::fromStdString(dir.path().string()));
  QTest::qWait(300);  // the folder's listing arrives from the file system model's thread
  screenshot(panel, "open-dialog");
  // Several folders at once, as a user picks them in the list.
  auto* list = panel->findChild<QAbstractItemView*>("treeView");
  // The name "treeView" belongs to the detail list inside Qt's own file dialog. A native dialog
  // has no such child widget, so the test stops here instead of using a null pointer.
  ASSERT_NE(list, nullptr);
  // Select adds each row to those already picked, so all three folders end up selected, Plain
  // among them; leaving it out is then the work of the section.
  for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row) {
    QModelIndex index = list->model()->index(row, 0, list->rootIndex());
    { list->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows); }
  }
  settle();
  screenshot(panel, "open-dialog-selected");
  // accept() is protected in QFileDialog, so it is called by name through the meta object;
  // reject() further down is public.
  QMetaObject::invokeMethod(panel, "accept");
  settle();
  EXPECT_EQ(returned, 1);
  ASSERT_EQ(actions.added.size(), 1u);
  // Only what names a project goes on: the bundle, and a folder holding one; not "Plain".
  std::set<std::string> names;
  // Comparing a set of names keeps the check independent of the order in which the dialog returns
  // the selected folders.
  for (const auto& p : actions.added[0]) names.insert(p.filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Weather.xcodeproj", "Atlas"}));

  // Cancelled: nothing added, the window is brought back all the same.
  QTest::mouseClick(view->projectsSection()->addButton(), Qt::LeftButton);
  settle();
  ASSERT_NE(view->projectsSection()->openPanel(), nullptr);
  view->projectsSection()->openPanel()->reject();
  settle();
  EXPECT_EQ(returned, 2);
  EXPECT_EQ(actions.added.size(), 1u);
}

TEST_F(ProjectsSectionTest, IconsComeFromTheCacheByHash) {
  MenuBarInputs in = quietInputs();
  in.iconsFolder = dir.path();
  QImage png(60, 60, QImage::Format_ARGB32);
  {
    png.fill(QColor(0x2f, 0x80, 0xed));
    // The painter lives in its own block because it has to be finished before the image is saved.
    QPainter p(&png);
    p.setBrush(QColor(0xff, 0xd1, 0x4a));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRect(14, 14, 32, 32));
  }
  // Both projects point to one hash and only one file is written, so the second icon can only come
  // from sharing the first.
  in.projects[0].iconHash = "samehash";
  in.projects[1].iconHash = "samehash";
  png.save(QString::fromStdString((dir / in.projects[0].iconFileName()).string()));
  in.projects[2].iconHash = "missing";  // its file does not exist
  // The counter and the cache belong to the class, not to one view. The counter is reset here, and
  // the cache size of 1 expected below needs a cache that starts without other icons.
  ProjectIconView::loadCount() = 0;
  show(in);
  screenshot(view->projectsSection(), "rows-with-icons");
  const int afterFirstDraw = ProjectIconView::loadCount();
  EXPECT_EQ(ProjectIconView::cache().size(), 1) << "two projects with one icon share one image";
  EXPECT_FALSE(ProjectIconView::cache().contains("missing"));
  view->update();
  view->repaint();
  settle();
  // Only the missing file is tried again.
  EXPECT_GT(ProjectIconView::loadCount(), afterFirstDraw);
  const int misses = ProjectIconView::loadCount() - afterFirstDraw;
  ProjectIconView icon(28);
  icon.setIcon(std::nullopt, dir / "none.png");
  EXPECT_TRUE(icon.image().isNull());
  // The view was given a path but no hash. The count has not moved since the repaint, so the path
  // alone does not lead to a read.
  EXPECT_EQ(ProjectIconView::loadCount() - afterFirstDraw, misses) << "no hash: no file read";

  ProjectIconView big(400);
  screenshot(&big, "default-app-icon-400");
}

}  // namespace
}  // namespace menubartest

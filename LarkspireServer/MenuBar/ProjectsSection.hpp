#pragma once
#include <QFileDialog>
#include <QLabel>
#include <QMap>
#include <QScrollArea>
#include <QToolButton>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <vector>

#include "LarkspireServer/MenuBar/Model/MenuBarActions.hpp"
#include "LarkspireServer/MenuBar/Model/MenuBarSnapshot.hpp"
#include "LarkspireServer/MenuBar/ProjectMenuRow.hpp"

namespace lark {

// The projects block: the "Projects" header with its add button, the rows (or a hint when there
// are none) in a list that grows to 240 px and then scrolls, and a drop zone over the list area.
// UI thread only.
class ProjectsSection : public QWidget {
  Q_OBJECT
 public:
  static constexpr int maximumListHeight = 240;

  ProjectsSection(MenuBarActions& actions, std::function<void(const Project&)> remove, QWidget* parent = nullptr);

  void setProjects(const std::vector<ProjectRow>& rows);

  // Opens the folder picker ("Add Xcode Project or Workspace", prompt "Add", several at once);
  // what it picks goes to addProjects. `returned` runs when the dialog closes, whatever the answer.
  void addWithOpenPanel();
  std::function<void()> onOpenPanelReturned;
  QFileDialog* openPanel() const { return panel_; }

  // The bundles among the URLs that would become new projects: those projectFileURL accepts whose
  // bundle is not already in the list.
  std::vector<std::filesystem::path> newProjectURLs(const std::vector<std::filesystem::path>& urls) const;
  // A drop of these URLs: hands them to addProjects and returns true when one of them is new;
  // refuses (and adds nothing) otherwise.
  bool dropURLs(const std::vector<std::filesystem::path>& urls);

  bool isDropTargeted() const { return dropTargeted_; }
  QToolButton* addButton() const { return add_; }
  QLabel* hint() const { return hint_; }
  QScrollArea* list() const { return scroll_; }
  ProjectMenuRow* row(const tw::Uuid& id) const;
  QWidget* listArea() const { return area_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setDropTargeted(bool targeted);
  void updateListHeight();

  MenuBarActions& actions_;
  std::function<void(const Project&)> remove_;
  std::vector<ProjectRow> rows_;
  QToolButton* add_;
  QWidget* area_;
  QLabel* hint_;
  QScrollArea* scroll_;
  QWidget* listContent_;
  QMap<tw::Uuid, ProjectMenuRow*> rowWidgets_;
  QFileDialog* panel_ = nullptr;
  QStringList picked_;  // the folders selected in the open dialog's list
  bool dropTargeted_ = false;
};

}  // namespace lark

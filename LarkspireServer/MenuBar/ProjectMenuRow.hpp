#pragma once
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QToolButton>
#include <QWidget>
#include <functional>

#include "LarkspireServer/MenuBar/LimitedLabel.hpp"
#include "LarkspireServer/MenuBar/Model/MenuBarActions.hpp"
#include "LarkspireServer/MenuBar/Model/MenuBarSnapshot.hpp"
#include "LarkspireServer/MenuBar/ProjectIconView.hpp"

namespace lark {

// One project in the projects section: icon, name, one subtitle line, and while a build runs or
// waits its summary, progress and status line with a cancel button. On hover (without a job) a
// remove button and a tint. Context menu: "Refresh Schemes", "Show in Finder", "Remove…".
// UI thread only.
class ProjectMenuRow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int minimumHeight = 40;
  static constexpr int iconSize = 28;

  ProjectMenuRow(MenuBarActions& actions, std::function<void(const Project&)> remove, QWidget* parent = nullptr);

  void setRow(const ProjectRow& row);
  const ProjectRow& row() const { return row_; }

  // The context menu with its three entries; the caller owns it.
  QMenu* makeContextMenu(QWidget* parent);

  bool isHovering() const { return hovering_; }
  void setHovering(bool hovering);

  QLabel* nameLabel() const { return name_; }
  QLabel* subtitleLabel() const { return subtitle_; }
  QToolButton* trailingButton() const { return trailing_; }
  QProgressBar* progressBar() const { return progress_; }
  LimitedLabel* statusLabel() const { return status_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void refresh();
  void trailingPressed();

  MenuBarActions& actions_;
  std::function<void(const Project&)> remove_;
  ProjectRow row_;
  bool hovering_ = false;
  ProjectIconView* icon_;
  QLabel* name_;
  QLabel* subtitle_;
  QToolButton* trailing_;
  QWidget* jobArea_;
  QProgressBar* progress_;
  LimitedLabel* status_;
};

}  // namespace lark

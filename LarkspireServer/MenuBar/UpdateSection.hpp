#pragma once
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <functional>

#include "LarkspireServer/MenuBar/LimitedLabel.hpp"
#include "LarkspireServer/MenuBar/Model/MenuBarActions.hpp"
#include "LarkspireServer/MenuBar/Model/MenuBarSnapshot.hpp"
#include "LarkspireServer/MenuBar/Spinner.hpp"
#include "LarkspireServer/MenuBar/WarningLabel.hpp"

namespace lark {

// "Update available": the versions, the release notes (6 lines at most), the problem line, and
// "Install and restart" or, when this copy cannot replace itself, "Download"; "Installing…"
// with a spinner, or the waiting text. UI thread only.
class UpdateSection : public QWidget {
  Q_OBJECT
 public:
  static constexpr int notesLines = 6;
  static constexpr int problemLines = 4;

  UpdateSection(MenuBarActions& actions, std::function<void(WindowDialog)> present, QWidget* parent = nullptr);

  // `buildsActive`: a build runs or waits, so installing asks first.
  void setState(const UpdateState& state, bool buildsActive);

  // Installs at once when no build runs or waits, else asks with "Install Update Now?".
  void installOrConfirm();

  QPushButton* installButton() const { return install_; }
  QPushButton* downloadButton() const { return download_; }
  QLabel* sentence() const { return sentence_; }
  LimitedLabel* notes() const { return notes_; }
  WarningLabel* problem() const { return problem_; }
  QLabel* status() const { return status_; }
  Spinner* spinner() const { return spinner_; }

 private:
  MenuBarActions& actions_;
  std::function<void(WindowDialog)> present_;
  UpdateState state_;
  bool buildsActive_ = false;
  QLabel* sentence_;
  LimitedLabel* notes_;
  WarningLabel* problem_;
  QPushButton* install_;
  QPushButton* download_;
  Spinner* spinner_;
  QLabel* status_;
};

}  // namespace lark

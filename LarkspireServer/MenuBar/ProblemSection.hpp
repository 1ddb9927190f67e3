#pragma once
#include <QLabel>
#include <QWidget>

#include "LarkspireServer/MenuBar/WarningLabel.hpp"

namespace lark {

// A titled warning row ("Remote access", "iCloud"): the title in bold, the problem below it, cut
// after 4 lines. UI thread only.
class ProblemSection : public QWidget {
  Q_OBJECT
 public:
  static constexpr int problemLines = 4;

  explicit ProblemSection(QWidget* parent = nullptr);
  void set(const QString& title, const QString& problem);
  QString title() const { return title_->text(); }
  WarningLabel* problem() const { return problem_; }

 private:
  QLabel* title_;
  WarningLabel* problem_;
};

}  // namespace lark

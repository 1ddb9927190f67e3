/*
 * Stacks a bold title over a warning text, and set() replaces both at once.
 */
#include "LarkspireServer/MenuBar/ProblemSection.hpp"

#include <QVBoxLayout>

#include "LarkspireServer/MenuBar/MenuBarStyle.hpp"

namespace lark {

using namespace menubar_style;

ProblemSection::ProblemSection(QWidget* parent)
    : QWidget(parent), title_(new QLabel(this)), problem_(new WarningLabel(problemLines, this)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  title_->setFont(textFont(TextStyle::subheadline, true));
  // QLabel otherwise guesses the format, and a title that looks like HTML would be shown as markup
  // instead of as written.
  title_->setTextFormat(Qt::PlainText);
  column->addWidget(title_);
  column->addWidget(problem_);
}

void ProblemSection::set(const QString& title, const QString& problem) {
  title_->setText(title);
  problem_->setText(problem);
}

}  // namespace lark

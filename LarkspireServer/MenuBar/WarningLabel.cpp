/*
 * Lays out a warning triangle beside a line-limited text label and passes new texts on to that
 * label.
 */
#include "LarkspireServer/MenuBar/WarningLabel.hpp"

#include <QHBoxLayout>

#include "LarkspireServer/MenuBar/MenuBarStyle.hpp"

namespace lark {

using namespace menubar_style;

WarningLabel::WarningLabel(int maxLines, QWidget* parent) : QWidget(parent), label_(new LimitedLabel(this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(5);
  auto* icon = new QLabel(this);
  // The pixmap is rendered once, for the pixel ratio the widget has during construction.
  icon->setPixmap(symbol("exclamationmark.triangle.fill", warning(), 12, devicePixelRatioF()));
  icon->setFixedSize(12, 14);
  icon->setAlignment(Qt::AlignCenter);
  // Top alignment keeps the triangle beside the first line when the text wraps.
  row->addWidget(icon, 0, Qt::AlignTop);
  label_->setFont(textFont(TextStyle::caption));
  label_->setMaxLines(maxLines);
  label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  setTextColor(label_, warning());
  row->addWidget(label_, 1);
}

void WarningLabel::setText(const QString& text) { label_->setFullText(text); }

}  // namespace lark

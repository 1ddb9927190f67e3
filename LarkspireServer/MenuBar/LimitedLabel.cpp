/*
 * Wraps a text itself to find where a line limit cuts it, then gives QLabel the shortened string.
 * The uncut text stays in full_, and a new text, limit, width or font leads back to relayout,
 * which derives the shown text from full_ again. layoutText does the work for both relayout and
 * heightForWidth, so the reported height and the cut agree.
 */
#include "LarkspireServer/MenuBar/LimitedLabel.hpp"

#include <QEvent>
#include <QFontMetricsF>
#include <QTextLayout>

namespace lark {

LimitedLabel::LimitedLabel(QWidget* parent) : QLabel(parent) {
  setWordWrap(true);
  setTextFormat(Qt::PlainText);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void LimitedLabel::setFullText(const QString& text) {
  // An unchanged text is skipped just when something is already shown.
  if (text == full_ && !this->text().isEmpty()) return;
  full_ = text;
  relayout();
}

void LimitedLabel::setMaxLines(int lines) {
  maxLines_ = lines;
  relayout();
}

// Returns the text to show and sets its height in whole lines: a spacing of 15.2 rounds up to 16,
// so two lines give 32. Without a usable width the text comes back uncut with the height of one
// line.
QString LimitedLabel::layoutText(int width, bool* truncated, int* height) const {
  *truncated = false;
  QFontMetricsF metrics(font());
  const int lineHeight = qCeil(metrics.lineSpacing());
  if (width <= 0) {
    *height = lineHeight;
    return full_;
  }
  QTextLayout layout(full_, font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  QStringList lines;
  int count = 0;
  while (true) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    ++count;
    if (maxLines_ > 0 && count == maxLines_) {
      QString rest = full_.mid(line.textStart());
      // This extra line is a probe: if it is valid, text remains beyond the limit. The last kept
      // line then takes everything from its own start, so that eliding can fill the full width.
      QTextLine next = layout.createLine();
      if (next.isValid()) {
        *truncated = true;
        rest = rest.simplified();
        // The mark is appended before eliding, so a rest that fits once its whitespace is
        // collapsed still ends with it.
        lines << metrics.elidedText(rest + QStringLiteral("…"), Qt::ElideRight, width);
        break;
      }
      lines << rest;
      break;
    }
    lines << full_.mid(line.textStart(), line.textLength());
  }
  layout.endLayout();
  *height = qMax(1, count) * lineHeight;
  if (!*truncated) return full_;
  // Keep the line breaks the layout chose for the kept lines, so the cut falls where it showed.
  QString shown;
  // A laid-out line includes the space it broke at, which is dropped before the explicit break:
  // "one " and "two th…" become "one\ntwo th…".
  for (int i = 0; i < lines.size(); ++i) {
    QString l = lines[i];
    if (i + 1 < lines.size()) {
      while (l.endsWith(' ')) l.chop(1);
      shown += l + '\n';
    } else {
      shown += l;
    }
  }
  return shown;
}

// Measures full_ for the asked width without changing the label. The margins are taken off for
// wrapping and added back to the height.
int LimitedLabel::heightForWidth(int width) const {
  if (maxLines_ == 0) return QLabel::heightForWidth(width);
  bool truncated = false;
  int height = 0;
  layoutText(width - contentsMargins().left() - contentsMargins().right(), &truncated, &height);
  return height + contentsMargins().top() + contentsMargins().bottom();
}

QSize LimitedLabel::sizeHint() const {
  QSize s = QLabel::sizeHint();
  // QLabel's own hint would be based on the text already cut, so the height is worked out from the
  // full text at the current width.
  if (width() > 0) s.setHeight(heightForWidth(width()));
  return s;
}

QSize LimitedLabel::minimumSizeHint() const {
  QSize s = QLabel::minimumSizeHint();
  // Keeps a long unbreakable word from forcing the surrounding layout wider.
  s.setWidth(qMin(s.width(), 40));
  return s;
}

void LimitedLabel::relayout() {
  const int w = width() - contentsMargins().left() - contentsMargins().right();
  bool truncated = false;
  int height = 0;
  QString shown = maxLines_ > 0 ? layoutText(w, &truncated, &height) : full_;
  truncated_ = truncated;
  // Setting the text just on a change stops a cycle of resize, relayout and updateGeometry.
  if (shown != text()) {
    QLabel::setText(shown);
    updateGeometry();
  }
}

void LimitedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  relayout();
}

void LimitedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) relayout();
}

}  // namespace lark

#pragma once
#include <QWidget>

#include "LarkspireServer/MenuBar/LimitedLabel.hpp"

namespace lark {

// The orange triangle and a problem text in the caption style, wrapping, selectable;
// `maxLines` 0 shows every line. UI thread only.
class WarningLabel : public QWidget {
  Q_OBJECT
 public:
  explicit WarningLabel(int maxLines, QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const { return label_->fullText(); }
  LimitedLabel* label() const { return label_; }

 private:
  LimitedLabel* label_;
};

}  // namespace lark

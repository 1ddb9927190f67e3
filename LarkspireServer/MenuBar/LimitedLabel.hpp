#pragma once
#include <QLabel>

namespace lark {

// A wrapping label that shows at most `maxLines` lines (0: all) and ends a cut text with "…".
// The full text stays selectable where it is shown. UI thread only.
class LimitedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit LimitedLabel(QWidget* parent = nullptr);

  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  void setMaxLines(int lines);
  int maxLines() const { return maxLines_; }
  // True when the shown text is cut.
  bool isTruncated() const { return truncated_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QString layoutText(int width, bool* truncated, int* height) const;
  void relayout();

  QString full_;
  int maxLines_ = 0;
  bool truncated_ = false;
};

}  // namespace lark

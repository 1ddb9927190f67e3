#pragma once
#include <QVariantAnimation>
#include <QWidget>

namespace lark {

// A small indeterminate progress indicator. UI thread only.
class Spinner : public QWidget {
  Q_OBJECT
 public:
  explicit Spinner(int size = 12, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QVariantAnimation turn_;
  int step_ = 0;
};

}  // namespace lark

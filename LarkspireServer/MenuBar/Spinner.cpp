/*
 * Paints a ring of eight fading strokes that turns for as long as the widget is shown. The looping
 * animation feeds a step number to the change handler, which stores it and asks for a repaint, and
 * painting derives each stroke's opacity from that step.
 */
#include "LarkspireServer/MenuBar/Spinner.hpp"

#include <QPainter>
#include <QtMath>

#include "LarkspireServer/MenuBar/MenuBarStyle.hpp"

namespace lark {

namespace {
constexpr int spokes = 8;
}

Spinner::Spinner(int size, QWidget* parent) : QWidget(parent) {
  setFixedSize(size, size);
  turn_.setStartValue(0);
  turn_.setEndValue(spokes);
  turn_.setDuration(800);
  turn_.setLoopCount(-1);
  connect(&turn_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    // The end value equals the spoke count, so a turn can end on 8, and 8 % 8 folds it onto step
    // 0.
    int step = v.toInt() % spokes;
    if (step != step_) {
      step_ = step;
      update();
    }
  });
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF c(width() / 2.0, height() / 2.0);
  const double outer = width() / 2.0 - 0.5, inner = outer * 0.45;
  QColor base = menubar_style::secondaryText();
  for (int i = 0; i < spokes; ++i) {
    QColor color = base;
    // At step 3, spoke 2 gives (2 - 3 + 8) % 8 = 7 and full opacity, while spoke 3 gives 0 and a
    // quarter.
    color.setAlphaF(base.alphaF() * (0.25 + 0.75 * ((i - step_ + spokes) % spokes) / (spokes - 1.0)));
    const double a = 2 * M_PI * i / spokes - M_PI / 2;
    p.setPen(QPen(color, qMax(1.2, width() / 9.0), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(c + QPointF(inner * qCos(a), inner * qSin(a)), c + QPointF(outer * qCos(a), outer * qSin(a)));
  }
}

void Spinner::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  turn_.start();
}

void Spinner::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  turn_.stop();
}

}  // namespace lark

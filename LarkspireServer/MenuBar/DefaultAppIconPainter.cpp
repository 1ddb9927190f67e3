/*
 * Draws the default app icon into a rectangle, following a layout computed from the rectangle's
 * width and height. A square is filled with a grey gradient, then the guide lines and circles are
 * stroked over it as one path. The painter's state is saved first and restored last, so the
 * caller's settings survive.
 */
#include "LarkspireServer/MenuBar/DefaultAppIconPainter.hpp"

#include <QLinearGradient>
#include <QPainterPath>

#include "TidewellKit/Models/DefaultAppIcon.hpp"

namespace lark {

namespace {
QColor white(double level) { return QColor::fromRgbF(level, level, level, 1.0); }
}  // namespace

void paintDefaultAppIcon(QPainter& painter, const QRectF& area) {
  const auto icon = tw::DefaultAppIcon::layout(area.width(), area.height());
  painter.save();
  // The layout knows only the size, not the position, so the origin is moved to the area's corner.
  painter.translate(area.topLeft());
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient gradient(QPointF(icon.gradientStart.x, icon.gradientStart.y),
                           QPointF(icon.gradientEnd.x, icon.gradientEnd.y));
  gradient.setColorAt(0, white(icon.gradientStartWhite));
  gradient.setColorAt(1, white(icon.gradientEndWhite));
  painter.fillRect(QRectF(icon.originX, icon.originY, icon.side, icon.side), gradient);
  QPainterPath guides;
  for (const auto& line : icon.lines) {
    guides.moveTo(line.from.x, line.from.y);
    guides.lineTo(line.to.x, line.to.y);
  }
  for (const auto& circle : icon.circles) {
    const double r = circle.diameter / 2;
    guides.addEllipse(QPointF(circle.center.x, circle.center.y), r, r);
  }
  painter.setPen(QPen(white(icon.strokeWhite), icon.lineWidth));
  // Without this the caller's brush would fill the circles.
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(guides);
  painter.restore();
}

}  // namespace lark

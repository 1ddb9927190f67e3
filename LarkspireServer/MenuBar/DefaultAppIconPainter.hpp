#pragma once
#include <QPainter>
#include <QRectF>

namespace lark {

// Paints TidewellKit's DefaultAppIcon into `area` (the part outside its centred square stays
// untouched). UI thread only.
void paintDefaultAppIcon(QPainter& painter, const QRectF& area);

}  // namespace lark

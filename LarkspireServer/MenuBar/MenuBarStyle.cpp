#include "LarkspireServer/MenuBar/MenuBarStyle.hpp"

#include <QApplication>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

namespace lark::menubar_style {

QFont textFont(TextStyle style, bool bold) {
  QFont f = QApplication::font();
  int px = 13;
  switch (style) {
    case TextStyle::body:
      px = 13;
      break;
    case TextStyle::headline:
      px = 13;
      bold = true;
      break;
    case TextStyle::subheadline:
      px = 12;
      break;
    case TextStyle::callout:
      px = 12;
      break;
    case TextStyle::caption:
      px = 11;
      break;
  }
  f.setPixelSize(px);
  f.setBold(bold);
  return f;
}

QColor secondaryText() {
  QColor c = QApplication::palette().color(QPalette::WindowText);
  c.setAlphaF(0.55);
  return c;
}

QColor warning() { return QColor(0xE0, 0x7A, 0x00); }
QColor destructive() { return QColor(0xD7, 0x30, 0x27); }
QColor accent() { return QApplication::palette().color(QPalette::Highlight); }

QPixmap symbol(const QString& name, const QColor& color, int size, qreal devicePixelRatio) {
  QSvgRenderer renderer(QStringLiteral(":/menubar/symbols/%1.svg").arg(name));
  const int px = qMax(1, qRound(size * devicePixelRatio));
  QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(0, 0, px, px));
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(image.rect(), color);
  }
  QPixmap pixmap = QPixmap::fromImage(image);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

QIcon symbolIcon(const QString& name, const QColor& color, int size) {
  QIcon icon;
  icon.addPixmap(symbol(name, color, size, 1.0));
  icon.addPixmap(symbol(name, color, size, 2.0));
  return icon;
}

}  // namespace lark::menubar_style

namespace lark::menubar_style {
QFrame* makeDivider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::NoFrame);
  line->setFixedHeight(1);
  line->setAutoFillBackground(true);
  QPalette p = line->palette();
  QColor c = QApplication::palette().color(QPalette::WindowText);
  c.setAlphaF(0.12);
  p.setColor(QPalette::Window, c);
  line->setPalette(p);
  return line;
}
}  // namespace lark::menubar_style

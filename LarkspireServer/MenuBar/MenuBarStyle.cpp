/*
 * Supplies the fonts, colours, dividers and tinted images that the window's widgets share. Text
 * colours derive from the application palette and so follow its theme, while the warning and
 * destructive colours are fixed. Images are rendered from SVG resources at the screen's pixel
 * density; symbol recolours such an image and symbolIcon bundles two densities of it.
 */
#include "LarkspireServer/MenuBar/MenuBarStyle.hpp"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QSvgRenderer>

// The images live in the MenuBar library's resources; a static library needs them registered.
static void registerResources() { Q_INIT_RESOURCE(MenuBar); }

namespace lark::menubar_style {

// The static local runs the registration once, on the first call. registerResources stands outside
// the namespace because Q_INIT_RESOURCE cannot be used inside one.
void ensureResources() {
  static const bool registered = (registerResources(), true);
  (void)registered;
}

// The headline style is bold whatever the caller passes; for the other styles the argument
// decides.
QFont textFont(TextStyle style, bool bold) {
  QFont f = QApplication::font();
  int px = 13;
  switch (style) {
    case TextStyle::body: px = 13; break;
    case TextStyle::headline:
      px = 13;
      bold = true;
      break;
    case TextStyle::subheadline: px = 12; break;
    case TextStyle::callout: px = 12; break;
    case TextStyle::caption: px = 11; break;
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

void setTextColor(QWidget* widget, const QColor& color) {
  QPalette p = widget->palette();
  // WindowText is the role a QLabel draws its text with; the widget's other colours stay as they
  // were.
  p.setColor(QPalette::WindowText, color);
  widget->setPalette(p);
}

void fillRoundedRect(QPainter& painter, const QRectF& rect, qreal radius, const QColor& color) {
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  painter.fillPath(path, color);
}

QColor warning() { return QColor(0xE0, 0x7A, 0x00); }
QColor destructive() { return QColor(0xD7, 0x30, 0x27); }
QColor accent() { return QApplication::palette().color(QPalette::Highlight); }

QPixmap image(const QString& path, int size, qreal devicePixelRatio) {
  ensureResources();
  QSvgRenderer renderer(path);
  // Size 16 at ratio 2 renders 32 by 32 pixels, which the ratio set below makes count as 16
  // logical ones. At least one pixel is kept so the image is never empty.
  const int px = qMax(1, qRound(size * devicePixelRatio));
  QImage picture(px, px, QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::transparent);
  {
    // The inner scope ends the painter before the picture is converted.
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(0, 0, px, px));
  }
  QPixmap pixmap = QPixmap::fromImage(picture);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

QPixmap symbol(const QString& name, const QColor& color, int size, qreal devicePixelRatio) {
  QImage tinted = image(QStringLiteral(":/menubar/symbols/%1.svg").arg(name), size, devicePixelRatio).toImage();
  {
    QPainter p(&tinted);
    // SourceIn keeps the shape's alpha and replaces its colour, so antialiased edges stay soft and
    // a translucent colour makes the whole symbol translucent.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(tinted.rect(), color);
  }
  QPixmap pixmap = QPixmap::fromImage(tinted);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

QIcon symbolIcon(const QString& name, const QColor& color, int size) {
  // With both densities present, QIcon can pick a sharp picture for a normal or a high-density
  // screen.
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
  // The line is the widget's own background, filled with the Window role set below, so no frame is
  // drawn.
  line->setAutoFillBackground(true);
  QPalette p = line->palette();
  QColor c = QApplication::palette().color(QPalette::WindowText);
  c.setAlphaF(0.12);
  p.setColor(QPalette::Window, c);
  line->setPalette(p);
  return line;
}
}  // namespace lark::menubar_style

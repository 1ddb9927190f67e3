#pragma once
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QString>

namespace lark {

// The tray window's text styles, colours and symbol images. UI thread only.
namespace menubar_style {

enum class TextStyle { body, headline, subheadline, callout, caption };
QFont textFont(TextStyle style, bool bold = false);

QColor secondaryText();
// Sets the colour a label's text is drawn in.
void setTextColor(QWidget* widget, const QColor& color);
// Fills a rounded rectangle, antialiased.
void fillRoundedRect(QPainter& painter, const QRectF& rect, qreal radius, const QColor& color);
QColor warning();      // orange of the problem lines
QColor destructive();  // red of the error subtitle and destructive buttons
QColor accent();       // the drop outline and the progress bar

// A symbol image drawn for this application (":/menubar/symbols/<name>.svg"), tinted, at `size`
// logical pixels for the screen's device pixel ratio.
QPixmap symbol(const QString& name, const QColor& color, int size, qreal devicePixelRatio = 1.0);
QIcon symbolIcon(const QString& name, const QColor& color, int size);
// An SVG image of the resources, as drawn, at `size` logical pixels.
QPixmap image(const QString& path, int size, qreal devicePixelRatio = 1.0);
// Registers the library's resources (done by the functions above on first use).
void ensureResources();

}  // namespace menubar_style
}  // namespace lark

#include <QFrame>

namespace lark::menubar_style {
// A thin horizontal rule between the window's blocks.
QFrame* makeDivider(QWidget* parent);
}  // namespace lark::menubar_style

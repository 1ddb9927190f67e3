/*
 * Draws one dialog as a card over a dimmed window and reports the user's choice and the card's
 * height through callbacks. showDialog fills in the texts, marks the card as showing, centres it
 * and starts the fade in; fadeOut clears that mark first and then fades. The showing_ flag ties
 * the rest together: clicks and keys are acted on while it is set, and the end of a fade reads it
 * to choose between hiding the layer and leaving it up. placeCard runs again on each resize while
 * the card shows, so the card stays centred as the host grows.
 */
#include "LarkspireServer/MenuBar/DialogCard.hpp"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "LarkspireServer/MenuBar/MenuBarStyle.hpp"

namespace lark {

using namespace menubar_style;

namespace {

// The card's surface: a light rounded panel standing for the platform's translucent material.
class CardSurface : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // Opaque: the window's content under the card would make its texts hard to read.
    fillRoundedRect(p, QRectF(rect()), 14, palette().color(QPalette::Window).lighter(103));
  }
  // Clicks on the card never reach the dimming layer below it.
  void mousePressEvent(QMouseEvent* event) override { event->accept(); }
};

}  // namespace

DialogCard::DialogCard(MenuBarTiming timing, QWidget* parent)
    : QWidget(parent),
      timing_(timing),
      card_(new CardSurface(this)),
      title_(new QLabel(card_)),
      message_(new QLabel(card_)),
      cancel_(new QPushButton(tr("Cancel"), card_)),
      confirm_(new QPushButton(card_)),
      opacity_(new QGraphicsOpacityEffect(this)),
      fade_(opacity_, "opacity") {
  card_->setFixedWidth(cardWidth);
  auto* column = new QVBoxLayout(card_);
  column->setContentsMargins(14, 14, 14, 14);
  column->setSpacing(8);
  title_->setFont(textFont(TextStyle::headline));
  title_->setAlignment(Qt::AlignHCenter);
  title_->setWordWrap(true);
  // Plain text shows markup characters in a title or message as they are instead of reading them
  // as rich text.
  title_->setTextFormat(Qt::PlainText);
  column->addWidget(title_);
  message_->setFont(textFont(TextStyle::callout));
  message_->setAlignment(Qt::AlignHCenter);
  message_->setWordWrap(true);
  message_->setTextFormat(Qt::PlainText);
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(message_);
  column->addSpacing(4);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  for (QPushButton* b : {cancel_, confirm_}) {
    b->setAutoDefault(false);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    buttons->addWidget(b);
  }
  column->addLayout(buttons);
  // Both handlers test showing_ because the buttons can still be drawn during the fade out, when a
  // choice must not be reported again.
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (showing_ && onDismiss) onDismiss();
  });
  connect(confirm_, &QPushButton::clicked, this, [this] {
    if (showing_ && onConfirm) onConfirm();
  });

  // The fade is the only graphics effect: it is switched off while the card stands still, and
  // the card's shadow is painted by the dimming layer, so no effects are nested.
  opacity_->setOpacity(0);
  // A disabled effect paints the card at full opacity whatever value it holds, so fadeTo enables
  // it before an animation starts.
  opacity_->setEnabled(false);
  setGraphicsEffect(opacity_);
  fade_.setEasingCurve(QEasingCurve::OutQuad);
  // stop() in mid-fade does not emit finished, so replacing a fade does not run this handler for
  // the old one. By the end showing_ tells which direction won.
  connect(&fade_, &QPropertyAnimation::finished, this, [this] {
    if (!showing_) {
      hide();
    } else {
      opacity_->setEnabled(false);
    }
  });
  hide();
}

void DialogCard::showDialog(const WindowDialog& dialog) {
  title_->setText(QString::fromStdString(dialog.title));
  message_->setText(QString::fromStdString(dialog.message));
  // A destructive title makes the dialog a confirmation with two buttons. Without one Cancel is
  // hidden and the other button becomes a plain OK.
  const bool confirmation = dialog.destructiveTitle.has_value();
  cancel_->setVisible(confirmation);
  if (confirmation) {
    confirm_->setText(QString::fromStdString(*dialog.destructiveTitle));
    confirm_->setStyleSheet(QStringLiteral("QPushButton { color: %1; }").arg(destructive().name()));
    confirm_->setDefault(false);
  } else {
    confirm_->setText(tr("OK"));
    confirm_->setStyleSheet(QString());
    confirm_->setDefault(true);
  }
  // Must be set before show() and placeCard(), since resizeEvent skips placement while it is
  // false. The next line undoes the mouse transparency left by an earlier fadeOut or hideNow.
  showing_ = true;
  setAttribute(Qt::WA_TransparentForMouseEvents, false);
  show();
  raise();
  placeCard();
  fadeTo(1.0);
}

void DialogCard::fadeTo(double opacity) {
  fade_.stop();
  if (timing_.dialogFadeMs == 0) {
    opacity_->setOpacity(opacity);
    opacity_->setEnabled(false);
    if (!showing_) hide();
    return;
  }
  opacity_->setEnabled(true);
  fade_.setDuration(timing_.dialogFadeMs);
  fade_.setStartValue(opacity_->opacity());
  fade_.setEndValue(opacity);
  fade_.start();
}

void DialogCard::fadeOut() {
  if (!showing_) return;
  // Cleared before fadeTo, which reads it at once when the duration is 0, and before the finished
  // handler reads it otherwise.
  showing_ = false;
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
  fadeTo(0.0);
}

void DialogCard::hideNow() {
  showing_ = false;
  fade_.stop();
  opacity_->setOpacity(0);
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
  hide();
}

// The wrapped labels make the height depend on the width, so the layout is asked for its height at
// cardWidth; its margins are part of the result.
int DialogCard::cardHeight() const {
  QLayout* layout = card_->layout();
  const int h = layout->hasHeightForWidth() ? layout->totalHeightForWidth(cardWidth) : layout->totalSizeHint().height();
  return qMax(h, 0);
}

bool DialogCard::handleKey(int key) {
  if (!showing_) return false;
  // A visible Cancel button marks a confirmation. Return is then left unused, so this path cannot
  // trigger a destructive action, and Escape is left unused when there is just OK.
  const bool confirmation = cancel_->isVisible();
  if (key == Qt::Key_Escape && confirmation) {
    cancel_->click();
    return true;
  }
  if ((key == Qt::Key_Return || key == Qt::Key_Enter) && !confirmation) {
    confirm_->click();
    return true;
  }
  return false;
}

// In a window 360 wide and 400 high, a card 150 high lands at x = (360 - 280) / 2 = 40 and y =
// 125.
void DialogCard::placeCard() {
  const int h = cardHeight();
  card_->setFixedHeight(h);
  card_->move((width() - cardWidth) / 2, (height() - h) / 2);
  // Reporting just changes ends the loop in which the host resizes, resizeEvent places the card
  // again and the same height comes back. The initial -1 lets the first height through.
  if (h != reportedHeight_) {
    reportedHeight_ = h;
    if (onCardHeight) onCardHeight(h);
  }
}

void DialogCard::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (showing_) placeCard();
}

void DialogCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, 64));
  // A soft shadow of radius 12 around the card, without offset, in black at about a third.
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const QRectF card = card_->geometry();
  constexpr int steps = 12;
  // Paints from the outermost rectangle inwards, so the overlapping layers add up towards the
  // card. The alpha rises from 0 at i = 12 (share 1/13) to 13 at i = 1 (share 12/13). The corner
  // radius grows with the rectangle to stay concentric with the card's radius of 14.
  for (int i = steps; i >= 1; --i) {
    const double grow = i;
    const double share = 1.0 - static_cast<double>(i) / (steps + 1);
    p.setBrush(QColor(0, 0, 0, qRound(84.0 * share * share / steps * 2.2)));
    p.drawRoundedRect(card.adjusted(-grow, -grow, grow, grow), 14 + grow, 14 + grow);
  }
}

// Accepts the press even when nothing is dismissed, so it does not travel on to the parent widget.
void DialogCard::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (showing_ && !card_->geometry().contains(event->position().toPoint()) && onDismiss) onDismiss();
}

}  // namespace lark

#pragma once
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <optional>

#include "LarkspireServer/MenuBar/MenuBarTiming.hpp"
#include "LarkspireServer/MenuBar/Model/WindowDialog.hpp"

namespace lark {

// The in-window dialog layer: a dimming layer over the whole window with the card of one
// WindowDialog centred on it. A click on the dimming layer dismisses; "Cancel" (Escape) dismisses;
// the confirming button ("OK" on Return, or the destructive one) confirms. While the card fades
// out it takes no clicks. The card reports its height so the window can grow to hold it.
// UI thread only.
class DialogCard : public QWidget {
  Q_OBJECT
 public:
  static constexpr int cardWidth = 280;

  DialogCard(MenuBarTiming timing, QWidget* parent);

  // Shows the card for the dialog (fading in), replacing one shown.
  void showDialog(const WindowDialog& dialog);
  // Fades the card out; the drawn dialog stays until it is gone.
  void fadeOut();
  // Hides at once (the window closed).
  void hideNow();

  bool isShowing() const { return showing_; }
  // The card's height as laid out (padding included); 0 before a dialog was shown.
  int cardHeight() const;

  // Escape and Return as the card's buttons bind them; true when the key was used.
  bool handleKey(int key);

  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* confirmButton() const { return confirm_; }
  QWidget* card() const { return card_; }

  std::function<void()> onConfirm;  // the host runs the dialog's action, then dismisses
  std::function<void()> onDismiss;
  std::function<void(int)> onCardHeight;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void placeCard();
  void fadeTo(double opacity);

  MenuBarTiming timing_;
  bool showing_ = false;
  QWidget* card_;
  QLabel* title_;
  QLabel* message_;
  QPushButton* cancel_;
  QPushButton* confirm_;
  QGraphicsOpacityEffect* opacity_;
  QPropertyAnimation fade_;
  int reportedHeight_ = -1;
};

}  // namespace lark

#pragma once
#include <QImage>
#include <QPushButton>
#include <QWidget>
#include <functional>

namespace lark {

// The page that helps the user get the phone app: "Back", a QR code of the product web site and
// a short instruction. Escape acts as "Back" while the page is shown (the window routes it).
// UI thread only.
class PhoneAppSection : public QWidget {
  Q_OBJECT
 public:
  static constexpr int qrSide = 180;
  static constexpr int qrPadding = 10;

  explicit PhoneAppSection(std::function<void()> back, QWidget* parent = nullptr);

  // The product web site's address (the PRODUCT_WEBSITE build setting).
  static QString siteURL();
  // The QR code of siteURL at level M, one pixel per module; made once per process on first use
  // and kept, also when it came out empty.
  static const QImage& qrImage();
  // How many times the code was generated (once per process).
  static int qrGenerations();

  void back() const;
  QPushButton* backButton() const { return backButton_; }

 private:
  std::function<void()> back_;
  QPushButton* backButton_;
};

}  // namespace lark

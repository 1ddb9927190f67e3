/*
 * Builds a page with a Back button, a QR code of the product address and a line of instruction.
 * The code is encoded once into an image of one pixel per module, and QrCodeView scales that image
 * up whenever it paints. The page is laid out fully in the constructor; after that it only passes
 * presses of Back to the callback it was given.
 */
#include "LarkspireServer/MenuBar/PhoneAppSection.hpp"

#include "BuildConfig.hpp"
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QUrl>
#include <QVBoxLayout>
#include <mutex>

#include "LarkspireServer/MenuBar/MenuBarStyle.hpp"
#include "LarkspireServer/MenuBar/Model/QrCode.hpp"

namespace lark {

using namespace menubar_style;

namespace {

int generations = 0;

// The code on its white rounded square, drawn without interpolation so the modules stay sharp.
class QrCodeView : public QWidget {
 public:
  explicit QrCodeView(QWidget* parent) : QWidget(parent) {
    // 180 + 2 * 10 = 200 px a side: the 10 px around the code stay white, so the dark modules
    // never touch the background behind the page.
    const int side = PhoneAppSection::qrSide + 2 * PhoneAppSection::qrPadding;
    setFixedSize(side, side);
    const QString host = QUrl(PhoneAppSection::siteURL()).host();
    setAccessibleName(QStringLiteral("QR code for ") + (host.isEmpty() ? QStringLiteral("the iPhone app") : host));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    fillRoundedRect(p, QRectF(rect()), 10, Qt::white);
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    const int pad = PhoneAppSection::qrPadding;
    p.drawImage(QRect(pad, pad, PhoneAppSection::qrSide, PhoneAppSection::qrSide), PhoneAppSection::qrImage());
  }
};

}  // namespace

QString PhoneAppSection::siteURL() {
  static const QString url =
      QString::fromUtf8(build_config::productWebsite.data(), static_cast<int>(build_config::productWebsite.size()));
  return url;
}

const QImage& PhoneAppSection::qrImage() {
  static const QImage image = [] {
    // Counted before encoding, so a failed attempt counts as well. The static keeps the null image
    // and no later call tries again.
    ++generations;
    auto code = QrCode::encode(siteURL().toStdString());
    if (!code) return QImage();
    QImage modules(code->width, code->width, QImage::Format_RGB32);
    for (int y = 0; y < code->width; ++y) {
      for (int x = 0; x < code->width; ++x) modules.setPixel(x, y, code->dark(x, y) ? 0xff000000 : 0xffffffff);
    }
    return modules;
  }();
  return image;
}

int PhoneAppSection::qrGenerations() { return generations; }

PhoneAppSection::PhoneAppSection(std::function<void()> back, QWidget* parent)
    : QWidget(parent), back_(std::move(back)), backButton_(new QPushButton(tr("Back"), this)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  auto* header = new QHBoxLayout;
  backButton_->setIcon(symbolIcon("chevron.left", palette().color(QPalette::ButtonText), 12));
  backButton_->setIconSize(QSize(12, 12));
  backButton_->setAutoDefault(false);
  connect(backButton_, &QPushButton::clicked, this, [this] { this->back(); });
  header->addWidget(backButton_);
  header->addStretch(1);
  column->addLayout(header);

  column->addWidget(makeDivider(this));

  // When the address could not be encoded the page leaves the code out instead of showing an empty
  // white square.
  if (!qrImage().isNull()) column->addWidget(new QrCodeView(this), 0, Qt::AlignHCenter);

  auto* text = new QLabel(tr("Scan this code with your iPhone or iPad to get the app"), this);
  text->setFont(textFont(TextStyle::callout));
  text->setAlignment(Qt::AlignHCenter);
  text->setWordWrap(true);
  column->addWidget(text);
}

void PhoneAppSection::back() const {
  // An empty callback is allowed; Back then does nothing.
  if (back_) back_();
}

}  // namespace lark

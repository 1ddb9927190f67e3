// The phone-app page's QR code: made once, drawn sharp at 180 px, and read back by zbarimg.
#include <QLabel>
#include <cstdio>

#include "tests/MenuBar/UITestSupport.hpp"

namespace menubartest {
namespace {

// Checks the phone-app page at three depths: the texts and size of the section as built, the
// module image behind its QR code, and the picture that ends up on the screen. The first two tests
// build the section directly with an empty callback. The last one opens the page through the
// window and hands a screenshot to an outside decoder, so a code that is drawn neatly but does not
// scan still fails.
class PhoneAppPageTest : public WindowFixture {};

TEST_F(PhoneAppPageTest, SiteAddressAndTexts) {
  EXPECT_EQ(PhoneAppSection::siteURL(), "https://larkspire.app");
  PhoneAppSection page([] {});
  QStringList texts;
  for (QLabel* label : page.findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains("Scan this code with your iPhone or iPad to get the app"));
  QWidget* code = nullptr;
  for (QWidget* w : page.findChildren<QWidget*>()) {
    if (w->accessibleName().startsWith("QR code for ")) code = w;
  }
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->accessibleName(), "QR code for larkspire.app");
  EXPECT_EQ(code->width(), PhoneAppSection::qrSide + 2 * PhoneAppSection::qrPadding);
}

TEST_F(PhoneAppPageTest, CodeIsMadeOnceOneModulePerPixelAndDrawnSharp) {
  const QImage& modules = PhoneAppSection::qrImage();
  ASSERT_FALSE(modules.isNull());
  // A version 2 QR code has 17 + 4 * 2 = 25 modules a side, so at one pixel per module the image
  // holds no margin; the padding belongs to the widget.
  EXPECT_EQ(modules.width(), 25);
  PhoneAppSection first([] {});
  PhoneAppSection second([] {});
  // The counter is static, so pages built by earlier tests in the same process count as well.
  EXPECT_EQ(PhoneAppSection::qrGenerations(), 1);

  first.show();
  settle();
  QImage drawn = first.grab().toImage();
  // Only black and white inside the code: no smoothing between modules.
  QWidget* code = nullptr;
  for (QWidget* w : first.findChildren<QWidget*>()) {
    if (w->accessibleName().startsWith("QR code")) code = w;
  }
  ASSERT_NE(code, nullptr);
  const qreal dpr = drawn.devicePixelRatio();
  // Widget positions are in logical pixels but the grabbed picture is in device pixels: at a ratio
  // of 2 the 180 px side covers 360 pixels.
  const QRect inner(qRound((code->x() + PhoneAppSection::qrPadding) * dpr),
                    qRound((code->y() + PhoneAppSection::qrPadding) * dpr), qRound(PhoneAppSection::qrSide * dpr),
                    qRound(PhoneAppSection::qrSide * dpr));
  int grey = 0;
  // A module is 180 / 25 = 7.2 px wide, so a step of 3 still lands in each module at least twice
  // in both directions.
  for (int y = inner.top(); y <= inner.bottom(); y += 3) {
    for (int x = inner.left(); x <= inner.right(); x += 3) {
      QRgb c = drawn.pixel(x, y);
      if (qGray(c) > 10 && qGray(c) < 245) ++grey;
    }
  }
  EXPECT_EQ(grey, 0);
}

class PhoneAppPageIntegrationTest : public WindowFixture {};

// zbarimg reads the code back from the window's own picture: exactly the site address.
TEST_F(PhoneAppPageIntegrationTest, QrCodeReadsBackAsTheSiteAddress) {
  show(quietInputs());
  view->showPage(MenuBarView::Page::phoneApp);
  settle();
  auto picture = screenshot(view.get(), "phone-page-qr");
  // With --raw the output is the bare address and a line break, without the symbol type in front.
  // The quotes keep a path with spaces together as one shell argument.
  std::string command = "zbarimg --quiet --raw '" + picture.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ASSERT_EQ(pclose(pipe), 0) << "zbarimg found no code";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  EXPECT_EQ(out, PhoneAppSection::siteURL().toStdString());
}

}  // namespace
}  // namespace menubartest

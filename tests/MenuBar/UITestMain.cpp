// The UI tests run offscreen, with HOME and the XDG folders in a fresh temporary folder, and
// draw at twice the pixel density so their pictures are easy to look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>

#include "tests/support/TestSupport.hpp"

int main(int argc, char** argv) {
  auto root = larktest::useTemporaryHome("larkspire-ui-test-home");
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("QT_SCALE_FACTOR", "2", 0);
  QApplication app(argc, argv);
  QApplication::setStyle("Fusion");
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}

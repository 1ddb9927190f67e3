#include "TidewellKit/Models/DefaultAppIcon.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(DefaultAppIconTest, CentredSquareAndLineWidth) {
  struct Case {
    double width, height;
    double originX, originY, side, lineWidth;
  };
  std::vector<Case> cases{
      {28, 28, 0, 0, 28, 0.5},  // 28 / 200 is below the minimum
      {400, 400, 0, 0, 400, 2},
      {40, 20, 10, 0, 20, 0.5},  // centred horizontally, the rest stays transparent
      {20, 60, 0, 20, 20, 0.5},
  };
  for (const auto& c : cases) {
    auto icon = DefaultAppIcon::layout(c.width, c.height);
    EXPECT_DOUBLE_EQ(icon.originX, c.originX);
    EXPECT_DOUBLE_EQ(icon.originY, c.originY);
    EXPECT_DOUBLE_EQ(icon.side, c.side);
    EXPECT_DOUBLE_EQ(icon.lineWidth, c.lineWidth);
  }
}

TEST(DefaultAppIconTest, GridDiagonalsAndCircles) {
  auto icon = DefaultAppIcon::layout(160, 160);
  ASSERT_EQ(icon.lines.size(), 12u);
  // Vertical then horizontal for each fraction, in order.
  EXPECT_EQ(icon.lines[0], (DefaultAppIcon::Line{{10, 0}, {10, 160}}));
  EXPECT_EQ(icon.lines[1], (DefaultAppIcon::Line{{0, 10}, {160, 10}}));
  EXPECT_EQ(icon.lines[4], (DefaultAppIcon::Line{{80, 0}, {80, 160}}));
  EXPECT_EQ(icon.lines[9], (DefaultAppIcon::Line{{0, 150}, {160, 150}}));
  EXPECT_EQ(icon.lines[10], (DefaultAppIcon::Line{{0, 0}, {160, 160}}));
  EXPECT_EQ(icon.lines[11], (DefaultAppIcon::Line{{160, 0}, {0, 160}}));
  ASSERT_EQ(icon.circles.size(), 2u);
  EXPECT_EQ(icon.circles[0], (DefaultAppIcon::Circle{{80, 80}, 140}));
  EXPECT_EQ(icon.circles[1], (DefaultAppIcon::Circle{{80, 80}, 0.53 * 160}));
  EXPECT_EQ(icon.gradientStart, (DefaultAppIcon::Point{80, 0}));
  EXPECT_EQ(icon.gradientEnd, (DefaultAppIcon::Point{80, 160}));
  EXPECT_DOUBLE_EQ(icon.gradientEndWhite, 0.965);
  EXPECT_DOUBLE_EQ(icon.strokeWhite, 0.72);
}

}  // namespace
}  // namespace tw

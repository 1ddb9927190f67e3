/*
 * Computes the placeholder icon's grid from the canvas size; everything is placed relative to one
 * centred square, so the drawing scales with the shorter side.
 */
#include "TidewellKit/Models/DefaultAppIcon.hpp"

#include <algorithm>

namespace tw {

DefaultAppIcon DefaultAppIcon::layout(double width, double height) {
  DefaultAppIcon icon;
  // A 200 by 100 canvas gives side 100 at origin (50, 0); a negative width or height gives side 0.
  const double s = std::max(0.0, std::min(width, height));
  icon.side = s;
  icon.originX = (width - s) / 2;
  icon.originY = (height - s) / 2;
  const double x0 = icon.originX, y0 = icon.originY;
  icon.gradientStart = {x0 + s / 2, y0};
  icon.gradientEnd = {x0 + s / 2, y0 + s};
  // The fractions mirror each other around one half, and each pass adds a vertical line, then a
  // horizontal one.
  for (double f : {1.0 / 16, 5.0 / 16, 0.5, 11.0 / 16, 15.0 / 16}) {
    icon.lines.push_back({{x0 + f * s, y0}, {x0 + f * s, y0 + s}});
    icon.lines.push_back({{x0, y0 + f * s}, {x0 + s, y0 + f * s}});
  }
  icon.lines.push_back({{x0, y0}, {x0 + s, y0 + s}});
  icon.lines.push_back({{x0 + s, y0}, {x0, y0 + s}});
  const Point center{x0 + s / 2, y0 + s / 2};
  icon.circles.push_back({center, 0.875 * s});
  icon.circles.push_back({center, 0.53 * s});
  // Below a side of 100 the width stays at 0.5.
  icon.lineWidth = std::max(s / 200, 0.5);
  return icon;
}

}  // namespace tw

#pragma once
#include <vector>

namespace tw {

// The drawn placeholder app icon: an app-icon construction grid (five lines each way, both
// diagonals, two concentric circles), grey on a white-to-light-grey square. Plain geometry, so
// any UI can paint it; coordinates are in the canvas's own units, y growing downward.
struct DefaultAppIcon {
  struct Point {
    double x = 0, y = 0;
    friend bool operator==(const Point&, const Point&) = default;
  };
  struct Line {
    Point from, to;
    friend bool operator==(const Line&, const Line&) = default;
  };
  struct Circle {
    Point center;
    double diameter = 0;
    friend bool operator==(const Circle&, const Circle&) = default;
  };

  double originX = 0, originY = 0;  // the centred drawing square
  double side = 0;
  // Background: a vertical linear gradient over the whole square, sRGB grey levels at opacity 1.
  Point gradientStart, gradientEnd;
  double gradientStartWhite = 1.0, gradientEndWhite = 0.965;
  // The guide path, stroked after the fill: lines in path order, then the circles.
  std::vector<Line> lines;
  std::vector<Circle> circles;
  double strokeWhite = 0.72;
  double lineWidth = 0.5;

  // The geometry for a canvas of the given size. The area outside the square stays transparent.
  static DefaultAppIcon layout(double width, double height);
};

}  // namespace tw

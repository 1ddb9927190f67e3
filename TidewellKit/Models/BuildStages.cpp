#include "TidewellKit/Models/BuildStages.hpp"

#include <algorithm>

namespace tw {

namespace {
// 0 at or below 0, 1 above 1; a value that is not a number passes through.
double clamp(double x) {
  if (x <= 0) return 0;
  if (x > 1) return 1;
  return x;
}
}  // namespace

double BuildStages::progress(double raw, BuildPhase phase) const {
  if (phase == BuildPhase::uploading) {
    double s = std::min(uploadStartProgress, 0.99);
    return buildShare + uploadShare * clamp((raw - s) / (1 - s));
  }
  double d = uploadStartProgress > 0.01 ? uploadStartProgress : 0.01;
  return buildShare * clamp(raw / d);
}

}  // namespace tw

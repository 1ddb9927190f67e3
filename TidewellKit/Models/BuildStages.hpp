#pragma once
#include "TidewellKit/Models/BuildPhase.hpp"
#include "TidewellKit/Support/Hash.hpp"
#include "TidewellKit/Support/Json.hpp"

namespace tw {

// How a device's progress bar is split between the build and the upload of an over-the-air build.
struct BuildStages {
  static constexpr double defaultDownloadShare = 0.1;

  double buildShare = 0;
  double uploadShare = 0;
  double uploadStartProgress = 0;  // the raw progress at which the upload begins

  // The bar's position for the Mac's raw progress (0 to 1). Never divides by zero; the sum of the
  // shares is not clamped, so shares above 1 give results above 1.
  double progress(double raw, BuildPhase phase) const;

  bool operator==(const BuildStages&) const = default;
};

}  // namespace tw

template <>
struct tw::json::Record<tw::BuildStages> {
  using T = tw::BuildStages;
  static constexpr auto fields =
      std::make_tuple(field("buildShare", &T::buildShare), field("uploadShare", &T::uploadShare),
                      field("uploadStartProgress", &T::uploadStartProgress));
};

TW_STD_HASH(tw::BuildStages)

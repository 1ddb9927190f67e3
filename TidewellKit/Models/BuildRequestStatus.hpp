/*
 * Holds the status of a build request as one comparable value with a JSON field list. A
 * default-constructed status is in the submitted phase with every optional field absent.
 * isOverTheAir reads phase and deployMode together, so code that changes one has to keep the other
 * in step.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TidewellKit/Models/BuildError.hpp"
#include "TidewellKit/Models/BuildPhase.hpp"
#include "TidewellKit/Models/BuiltAppInfo.hpp"
#include "TidewellKit/Support/Hash.hpp"
#include "TidewellKit/Support/Json.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace tw {

// The Mac's last known status of a device's build request.
struct BuildRequestStatus {
  BuildPhase phase = BuildPhase::submitted;
  std::optional<double> progress;
  std::string detail;
  std::optional<std::int64_t> queuePosition;
  // While absent it equals no mode, so isOverTheAir is false even for a succeeded build.
  std::optional<DeployMode> deployMode;
  // Compared through BuildError's own operator, which looks at its five record fields and not at
  // the exception base.
  std::optional<BuildError> error;
  std::vector<std::string> notes;  // empty while the build runs
  std::optional<BuiltAppInfo> app;
  std::optional<Date> finishedAt;

  // A finished over-the-air build: succeeded and delivered remotely.
  bool isOverTheAir() const { return phase == BuildPhase::succeeded && deployMode == DeployMode::remote; }

  bool operator==(const BuildRequestStatus&) const = default;
};

}  // namespace tw

template <>
struct tw::json::Record<tw::BuildRequestStatus> {
  using T = tw::BuildRequestStatus;
  static constexpr auto fields = std::make_tuple(
      field("phase", &T::phase), field("progress", &T::progress), field("detail", &T::detail),
      field("queuePosition", &T::queuePosition), field("deployMode", &T::deployMode), field("error", &T::error),
      field("notes", &T::notes), field("app", &T::app), field("finishedAt", &T::finishedAt));
};

TW_STD_HASH(tw::BuildRequestStatus)

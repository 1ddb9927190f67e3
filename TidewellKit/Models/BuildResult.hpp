/*
 * Records the outcome of one build, identified by its build id. success and phase are stored side
 * by side and nothing here derives one from the other, so whoever fills in a result sets both; the
 * defaults, false and failed, agree.
 */
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "TidewellKit/Models/BuildError.hpp"
#include "TidewellKit/Models/BuildPhase.hpp"
#include "TidewellKit/Models/BuiltAppInfo.hpp"
#include "TidewellKit/Support/Hash.hpp"
#include "TidewellKit/Support/Json.hpp"
#include "TidewellKit/Support/Types.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace tw {

// How one build ended.
struct BuildResult {
  Uuid buildID;
  bool success = false;
  BuildPhase phase = BuildPhase::failed;
  std::optional<BuildError> error;
  std::optional<DeployMode> deployMode;
  std::optional<BuiltAppInfo> app;
  std::vector<std::string> notes;  // written even when empty
  // May be absent while finishedAt may not, so a duration exists only when this has a value.
  std::optional<Date> startedAt;
  Date finishedAt;

  bool operator==(const BuildResult&) const = default;
};

}  // namespace tw

template <>
struct tw::json::Record<tw::BuildResult> {
  using T = tw::BuildResult;
  static constexpr auto fields = std::make_tuple(
      field("buildID", &T::buildID), field("success", &T::success), field("phase", &T::phase),
      field("error", &T::error), field("deployMode", &T::deployMode), field("app", &T::app), field("notes", &T::notes),
      field("startedAt", &T::startedAt), field("finishedAt", &T::finishedAt));
};

TW_STD_HASH(tw::BuildResult)

#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "TidewellKit/Models/BuildPhase.hpp"
#include "TidewellKit/Support/Hash.hpp"
#include "TidewellKit/Support/Json.hpp"
#include "TidewellKit/Support/Types.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace tw {

// Where one build stands while it waits or runs.
struct BuildStatus {
  Uuid buildID;
  BuildPhase phase = BuildPhase::submitted;
  std::optional<double> progress;  // 0...1; absent when no share is reported
  std::string detail;
  std::optional<std::int64_t> queuePosition;  // builds ahead of it while it waits; 0 = starts next
  std::optional<DeployMode> deployMode;       // once the pipeline has decided it
  Date updatedAt;

  bool operator==(const BuildStatus&) const = default;
};

}  // namespace tw

template <>
struct tw::json::Record<tw::BuildStatus> {
  using T = tw::BuildStatus;
  static constexpr auto fields =
      std::make_tuple(field("buildID", &T::buildID), field("phase", &T::phase), field("progress", &T::progress),
                      field("detail", &T::detail), field("queuePosition", &T::queuePosition),
                      field("deployMode", &T::deployMode), field("updatedAt", &T::updatedAt));
};

TW_STD_HASH(tw::BuildStatus)

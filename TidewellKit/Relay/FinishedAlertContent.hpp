/*
 * A plain value with defaulted equality and a hash from TW_STD_HASH; the Record specialisation
 * pairs each JSON name with the member it stands for.
 */
#pragma once
#include <optional>
#include <string>

#include "TidewellKit/Models/BuildPhase.hpp"
#include "TidewellKit/Models/BuiltAppInfo.hpp"
#include "TidewellKit/Support/Hash.hpp"
#include "TidewellKit/Support/Json.hpp"

namespace tw {

// What a finish alert really says; it travels sealed inside the push.
struct FinishedAlertContent {
  std::string buildID;
  std::string title;
  std::string body;
  // Starts at unknown, so a content built without a phase claims none.
  BuildPhase phase = BuildPhase::unknown;
  std::optional<std::string> projectID;
  std::optional<std::string> iconHash;
  std::optional<DeployMode> deployMode;
  std::optional<BuiltAppInfo> app;

  bool operator==(const FinishedAlertContent&) const = default;
};

}  // namespace tw

template <>
struct tw::json::Record<tw::FinishedAlertContent> {
  using T = tw::FinishedAlertContent;
  // A new member needs an entry here by hand: the defaulted equality picks it up by itself, this
  // tuple does not.
  static constexpr auto fields =
      std::make_tuple(field("buildID", &T::buildID), field("title", &T::title), field("body", &T::body),
                      field("phase", &T::phase), field("projectID", &T::projectID), field("iconHash", &T::iconHash),
                      field("deployMode", &T::deployMode), field("app", &T::app));
};

TW_STD_HASH(tw::FinishedAlertContent)

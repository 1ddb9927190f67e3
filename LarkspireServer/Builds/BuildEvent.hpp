#pragma once
#include <variant>

#include "TidewellKit/Models/BuildResult.hpp"
#include "TidewellKit/Models/BuildStatus.hpp"

namespace lark {

// What the build service publishes: a new status of one build, or its end.
struct BuildEvent {
  std::variant<tw::BuildStatus, tw::BuildResult> value;

  static BuildEvent status(tw::BuildStatus s) { return {std::move(s)}; }
  static BuildEvent finished(tw::BuildResult r) { return {std::move(r)}; }

  const tw::BuildStatus* statusValue() const { return std::get_if<tw::BuildStatus>(&value); }
  const tw::BuildResult* finishedValue() const { return std::get_if<tw::BuildResult>(&value); }

  friend bool operator==(const BuildEvent&, const BuildEvent&) = default;
};

}  // namespace lark

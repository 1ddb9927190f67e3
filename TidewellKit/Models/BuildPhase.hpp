/*
 * Defines the phases of a build and the deploy modes, and ties each enumeration to the strings it
 * is encoded as. The generic codec looks names up by enum value, so declaration order and name
 * order must match.
 */
#pragma once
#include "TidewellKit/Models/LenientStringEnum.hpp"

namespace tw {

// A new phase needs an entry at the same position in the names below and in the titles of
// displayName, with both array sizes raised, or lookups shift or run past the end.
enum class BuildPhase {
  submitted,
  queued,
  preparing,
  resolvingPackages,
  building,
  linking,
  signing,
  packaging,
  uploading,
  installing,
  launching,
  succeeded,
  failed,
  cancelled,
  expired,
  unknown,
};

template <>
struct EnumTraits<BuildPhase> {
  static constexpr std::array<std::string_view, 16> names{
      "submitted", "queued",     "preparing", "resolvingPackages", "building", "linking",   "signing", "packaging",
      "uploading", "installing", "launching", "succeeded",         "failed",   "cancelled", "expired", "unknown"};
  static constexpr BuildPhase unknownFallback = BuildPhase::unknown;
};

// The title shown to users.
std::string_view displayName(BuildPhase phase);
// True for succeeded, failed, cancelled and expired.
constexpr bool isTerminal(BuildPhase phase) {
  return phase == BuildPhase::succeeded || phase == BuildPhase::failed || phase == BuildPhase::cancelled ||
         phase == BuildPhase::expired;
}

enum class DeployMode { local, remote, unknown };

template <>
struct EnumTraits<DeployMode> {
  static constexpr std::array<std::string_view, 3> names{"local", "remote", "unknown"};
  static constexpr DeployMode unknownFallback = DeployMode::unknown;
};

enum class RequestedDeployMode { automatic, local, remote };  // "auto" is a keyword in C++

template <>
struct EnumTraits<RequestedDeployMode> {
  static constexpr std::array<std::string_view, 3> names{"auto", "local", "remote"};
  // This enumeration has no unknown case, so text other than the three names decodes as automatic.
  static constexpr RequestedDeployMode unknownFallback = RequestedDeployMode::automatic;
};

}  // namespace tw

/*
 * Turns a build phase into its title by using the enum value as an index, so the titles must stand
 * in the enum's declaration order.
 */
#include "TidewellKit/Models/BuildPhase.hpp"

namespace tw {

std::string_view displayName(BuildPhase phase) {
  static constexpr std::array<std::string_view, 16> titles{
      "Submitted", "Queued",     "Preparing", "Resolving packages", "Building", "Linking",   "Signing", "Packaging",
      "Uploading", "Installing", "Launching", "Succeeded",          "Failed",   "Cancelled", "Expired", "Unknown"};
  return titles[static_cast<std::size_t>(phase)];
}

}  // namespace tw

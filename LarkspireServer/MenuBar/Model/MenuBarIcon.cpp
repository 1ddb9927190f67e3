/*
 * Picks the status image from the build state and names its picture; a running job outranks an
 * earlier failure.
 */
#include "LarkspireServer/MenuBar/Model/MenuBarIcon.hpp"

namespace lark {

std::string_view imageName(MenuBarIcon icon) {
  switch (icon) {
    case MenuBarIcon::building: return "MenuBarIconBuilding";
    case MenuBarIcon::error: return "MenuBarIconError";
    case MenuBarIcon::idle: break;
  }
  return "MenuBarIcon";
}

MenuBarIcon iconImage(const BuildsInput& builds, tw::Date now) {
  if (builds.current) return MenuBarIcon::building;
  if (!builds.history.empty()) {
    const JobInput& newest = builds.history.front();
    // Finished 299 s ago gives -299 > -300, an error; at exactly 300 s the icon is idle again.
    if (newest.status.phase == tw::BuildPhase::failed && newest.result &&
        newest.result->finishedAt - now > -std::chrono::duration_cast<tw::Date::duration>(errorIconWindow)) {
      return MenuBarIcon::error;
    }
  }
  return MenuBarIcon::idle;
}

}  // namespace lark

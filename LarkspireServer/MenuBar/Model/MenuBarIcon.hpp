#pragma once
#include <chrono>
#include <string_view>

#include "LarkspireServer/MenuBar/Model/MenuBarInputs.hpp"

namespace lark {

// The status-bar image for the build state.
enum class MenuBarIcon { idle, building, error };

// "MenuBarIcon", "MenuBarIconBuilding", "MenuBarIconError".
std::string_view imageName(MenuBarIcon icon);

// How long after a failed build's end the error image is chosen.
inline constexpr std::chrono::seconds errorIconWindow{300};

// Building while a job runs; error when the newest finished job failed less than 300 s before
// `now`; idle otherwise. Evaluated only when a snapshot is made (no timer), so the error image
// stays until the next observed change.
MenuBarIcon iconImage(const BuildsInput& builds, tw::Date now);

}  // namespace lark

#pragma once
#include <optional>
#include <string>
#include <vector>

#include "LarkspireServer/MenuBar/Model/MenuBarInputs.hpp"

namespace lark {

// The warning lines of the main page.

// The first toolchain problem; nothing before the first check or without problems.
std::optional<std::string> toolchainProblem(const std::optional<std::vector<std::string>>& problems);

// The text of the "Remote access" row, or nothing.
std::optional<std::string> relayProblem(const RelayInput& relay);

// The text of the "iCloud" row: the text of `disabled` and `failed`, nothing otherwise.
std::optional<std::string> cloudProblem(const CloudInput& cloud);

}  // namespace lark

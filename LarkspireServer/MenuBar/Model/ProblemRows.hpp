#pragma once
#include <optional>
#include <string>
#include <vector>

#include "LarkspireServer/MenuBar/Model/MenuBarInputs.hpp"

namespace lark {

// The warning lines of the main page.

// The first toolchain problem; nothing before the first check or without problems.
std::optional<std::string> toolchainProblem(const std::optional<std::vector<std::string>>& problems);

// The title of the relay's row and its text, or nothing.
inline constexpr const char* relayProblemTitle = "Remote access";
std::optional<std::string> relayProblem(const RelayInput& relay);

// The title of iCloud's row and its text: the text of `disabled` and `failed`, nothing otherwise.
inline constexpr const char* cloudProblemTitle = "iCloud";
std::optional<std::string> cloudProblem(const CloudInput& cloud);

}  // namespace lark

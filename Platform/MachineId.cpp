/*
 * Tries the candidates in order and returns the first content still non-empty without its trailing
 * line ends; an unreadable file is passed over.
 */
#include "Platform/MachineId.hpp"

#include "Platform/FileSystem.hpp"

namespace platform {

std::optional<std::string> machineID(const std::vector<std::string>& candidates) {
  for (const auto& path : candidates) {
    auto content = readFile(path);
    if (!content) continue;
    while (!content->empty() && (content->back() == '\n' || content->back() == '\r')) content->pop_back();
    if (!content->empty()) return content;
  }
  return std::nullopt;
}

}  // namespace platform

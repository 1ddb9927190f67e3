/*
 * Converts account statuses to their names and back through one table indexed by the enumerator's
 * value.
 */
#include "Platform/CloudDatabase.hpp"

#include <array>

namespace platform {

namespace {
// Must keep the enumerators' order: noAccount has the value 3, so its name stands at index 3.
constexpr std::array<const char*, 5> statusNames{"couldNotDetermine", "available", "restricted", "noAccount",
                                                 "temporarilyUnavailable"};
}

const char* accountStatusName(CloudAccountStatus status) { return statusNames[static_cast<std::size_t>(status)]; }

std::optional<CloudAccountStatus> accountStatusNamed(std::string_view name) {
  for (std::size_t i = 0; i < statusNames.size(); ++i)
    if (name == statusNames[i]) return static_cast<CloudAccountStatus>(i);
  return std::nullopt;
}

}  // namespace platform

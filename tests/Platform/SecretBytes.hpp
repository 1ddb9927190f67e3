#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace platformtest {

// A secret's bytes from a text.
inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace platformtest

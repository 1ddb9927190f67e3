#pragma once
#include <cstddef>
#include <functional>
#include <string_view>

namespace lark {

// A transparent hash of text: a container keyed by std::string, with std::equal_to<>, is searched
// with a std::string_view without making a string of it.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

}  // namespace lark

#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace lark {

// Dotted version texts ("2.4.1", "2.0b3") compared part by part as numbers. Never fails: a part
// that does not read as a number counts as 0, a missing part as 0.
namespace VersionNumber {

enum class Order { ascending, same, descending };

// One number per non-empty piece between dots: the piece's leading run of characters with a
// Unicode numeric type, read as a decimal integer; 0 when that run is empty or does not read
// (digits of other scripts, superscripts, beyond 64 bits).
std::vector<std::int64_t> parts(std::string_view text);

// a against b: ascending when a is smaller, descending when it is greater. 1.2 and 1.2.0 are same.
Order compare(std::string_view a, std::string_view b);

}  // namespace VersionNumber

}  // namespace lark

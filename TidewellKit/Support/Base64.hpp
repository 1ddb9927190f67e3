#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "TidewellKit/Support/Types.hpp"

namespace tw::base64 {

// Standard alphabet (RFC 4648), "=" padding, no line breaks.
std::string encode(std::span<const std::uint8_t> bytes);
// Strict: only the standard alphabet, correct padding, no whitespace. Nothing on any fault.
std::optional<Bytes> decode(std::string_view text);

}  // namespace tw::base64

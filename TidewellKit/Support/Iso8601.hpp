#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "TidewellKit/Support/Types.hpp"

namespace tw::iso8601 {

// "2026-12-21T18:45:09.123Z" (milliseconds, truncated) — the wire form.
std::string formatWithMilliseconds(Date date);
// "2026-12-21T18:45:09Z" — the state-file form.
std::string formatWholeSeconds(Date date);
// Accepts both forms above (any number of fraction digits), in UTC ("Z") only.
std::optional<Date> parse(std::string_view text);

}  // namespace tw::iso8601

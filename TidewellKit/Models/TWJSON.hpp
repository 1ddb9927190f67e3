#pragma once
#include "TidewellKit/Support/Json.hpp"

namespace tw {

// The wire settings every protocol message is written and read with: compact, sorted keys, "/"
// unescaped, dates in UTC with milliseconds (read with or without them), bytes as Base64.
struct TWJSON {
  static json::JSONEncoder encoder() {
    return json::JSONEncoder{.pretty = false, .escapeSlashes = false, .dates = json::DateStyle::iso8601Milliseconds};
  }
  static json::JSONDecoder decoder() { return json::JSONDecoder{.dates = json::DateStyle::iso8601Milliseconds}; }
};

namespace Tidewell {
// The device protocol version this system speaks.
inline constexpr int protocolVersion = 5;
// Seconds after which a request's id may be forgotten by the replay guard.
inline constexpr double requestExpiry = 600;
}  // namespace Tidewell

}  // namespace tw

#pragma once
// The JSON frames of the relay protocol as the connection writes and reads them. Pure functions,
// so the frame rules are testable without a socket.
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "TidewellKit/Relay/RelayPush.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace tw::relayframes {

using Json = nlohmann::json;

// Compact JSON with "/" escaped, as the platform's default serialiser writes it. Text that is not
// UTF-8 fails with json::EncodingError instead of being altered.
std::string serialize(const Json& frame);

// Parses a received message with the platform's default rules: the top level must be an object or
// an array, anything else fails like text that is not JSON (json::DecodingError).
Json parse(std::string_view bytes);

Json authFrame(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> signature);
Json watchFrame(const std::vector<std::string>& ids);
Json sendFrame(const std::string& to, const std::string& ref, std::span<const std::uint8_t> data);
// `payload` is the push's payload already parsed; it is nested as an object, not as text.
Json pushFrame(const std::string& ref, const RelayPush& push, Json payload);

// The nonce of a "challenge" frame with a string nonce, else nothing.
std::optional<std::string> challengeNonce(const Json& frame);
bool isAuthOK(const Json& frame);

struct MessageFrame {
  std::string from;
  Bytes data;
  friend bool operator==(const MessageFrame&, const MessageFrame&) = default;
};
struct PresenceFrame {
  std::string id;
  bool online = false;
  friend bool operator==(const PresenceFrame&, const PresenceFrame&) = default;
};
struct UndeliverableFrame {
  std::string ref;
  std::string to;  // "" when the relay leaves it out
  friend bool operator==(const UndeliverableFrame&, const UndeliverableFrame&) = default;
};
struct PushResultFrame {
  std::string ref;
  RelayPushResult result;
  friend bool operator==(const PushResultFrame&, const PushResultFrame&) = default;
};
struct ErrorFrame {
  std::string message;  // "?" when the relay leaves it out
  std::optional<std::string> ref;
  friend bool operator==(const ErrorFrame&, const ErrorFrame&) = default;
};
using IncomingFrame = std::variant<MessageFrame, PresenceFrame, UndeliverableFrame, PushResultFrame, ErrorFrame>;

// A frame of an established session. Nothing for frames the connection ignores: no string
// "type", an unknown type (a late "challenge" or "authOK" too), or required keys absent or mistyped.
std::optional<IncomingFrame> decodeIncoming(const Json& frame);

}  // namespace tw::relayframes

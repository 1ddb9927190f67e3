/*
 * Builds the outgoing relay frames as JSON values and turns received JSON into typed frames, with
 * binary fields carried as base64 text. An outgoing frame goes from its builder to serialize;
 * incoming text goes through parse, and the result is then read by challengeNonce and isAuthOK for
 * login or by decodeIncoming for a session. The readers answer an unusable frame with an empty or
 * false result, while serialize and parse throw. Nothing is kept between calls.
 */
#include "TidewellKit/Relay/RelayFrames.hpp"

#include <chrono>
#include <cmath>

#include "TidewellKit/Support/Base64.hpp"
#include "TidewellKit/Support/Json.hpp"

namespace tw::relayframes {

namespace {

// The pointer refers into the frame, so it is valid only while that frame lives unchanged. An
// array frame has no keys: find gives end() and the result is null.
const std::string* stringAt(const Json& frame, const char* key) {
  auto it = frame.find(key);
  if (it == frame.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// An integer as the platform reads a number as one: whole numbers only, booleans are not numbers.
std::optional<int> integerAt(const Json& frame, const char* key) {
  auto it = frame.find(key);
  if (it == frame.end()) return std::nullopt;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      // Compared while still unsigned: a value above the int64 range would wrap if it were read as
      // signed first.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
      return static_cast<int>(u);
    }
    auto v = it->get<std::int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(v);
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // 200.0 gives 200 and 200.5 gives nothing. NaN fails the first comparison and infinity the
    // range check, so the cast only sees values an int can hold.
    if (std::trunc(d) == d && d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max())
      return static_cast<int>(d);
  }
  return std::nullopt;
}

}  // namespace

std::string serialize(const Json& frame) {
  // A trial run whose output is thrown away: the strict handler throws on text that is not UTF-8,
  // before the real encoder below writes the frame.
  try {
    (void)frame.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    throw json::EncodingError(std::string("The frame could not be written as JSON: ") + e.what());
  }
  return json::platformDefaultEncoder().write(frame);
}

// A bare 42 or "text" is valid JSON but is refused here, so callers can count on an object or an
// array.
Json parse(std::string_view bytes) {
  Json j = json::JSONDecoder::parse(bytes);
  if (!j.is_object() && !j.is_array())
    throw json::DecodingError(json::DecodingError::Kind::dataCorrupted, "The given data was not valid JSON.");
  return j;
}

Json authFrame(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> signature) {
  return Json{{"type", "auth"}, {"publicKey", base64::encode(publicKey)}, {"signature", base64::encode(signature)}};
}

Json watchFrame(const std::vector<std::string>& ids) { return Json{{"type", "watch"}, {"ids", ids}}; }

Json sendFrame(const std::string& to, const std::string& ref, std::span<const std::uint8_t> data) {
  return Json{{"type", "send"}, {"to", to}, {"ref", ref}, {"data", base64::encode(data)}};
}

Json pushFrame(const std::string& ref, const RelayPush& push, Json payload) {
  Json frame{{"type", "push"},
             {"ref", ref},
             {"token", push.token},
             {"kind", std::string(rawValue(push.kind))},
             {"priority", push.priority},
             {"payload", std::move(payload)}};
  // Optional fields are left out of the frame when unset, not written as null. An expiration 1.9
  // seconds after the epoch would be written as 1.
  if (push.collapseID) frame["collapseID"] = *push.collapseID;
  if (push.expiration) {
    // duration_cast cuts toward zero, as the whole seconds of the frame want it.
    frame["expiration"] = std::chrono::duration_cast<std::chrono::seconds>(push.expiration->time_since_epoch()).count();
  }
  return frame;
}

std::optional<std::string> challengeNonce(const Json& frame) {
  auto type = stringAt(frame, "type");
  if (!type || *type != "challenge") return std::nullopt;
  auto nonce = stringAt(frame, "nonce");
  if (!nonce) return std::nullopt;
  return *nonce;
}

bool isAuthOK(const Json& frame) {
  auto type = stringAt(frame, "type");
  return type && *type == "authOK";
}

std::optional<IncomingFrame> decodeIncoming(const Json& frame) {
  if (!frame.is_object()) return std::nullopt;
  auto type = stringAt(frame, "type");
  if (!type) return std::nullopt;
  if (*type == "message") {
    auto from = stringAt(frame, "from");
    auto data = stringAt(frame, "data");
    if (!from || !data) return std::nullopt;
    // Data that is not base64 discards the whole message, so the connection never sees one with
    // partial bytes.
    auto bytes = base64::decode(*data);
    if (!bytes) return std::nullopt;
    return MessageFrame{*from, std::move(*bytes)};
  }
  if (*type == "presence") {
    auto id = stringAt(frame, "id");
    auto online = frame.find("online");
    if (!id || online == frame.end() || !online->is_boolean()) return std::nullopt;
    return PresenceFrame{*id, online->get<bool>()};
  }
  if (*type == "undeliverable") {
    auto ref = stringAt(frame, "ref");
    if (!ref) return std::nullopt;
    // Only ref is required, since it names the message that failed; a missing or mistyped
    // recipient becomes an empty string.
    auto to = stringAt(frame, "to");
    return UndeliverableFrame{*ref, to ? *to : std::string()};
  }
  if (*type == "pushResult") {
    auto ref = stringAt(frame, "ref");
    if (!ref) return std::nullopt;
    auto reason = stringAt(frame, "reason");
    // A status that is missing, fractional, not a number or outside the int range becomes 0, the
    // same value the connection uses for a push that failed.
    return PushResultFrame{*ref, RelayPushResult{integerAt(frame, "status").value_or(0),
                                                 reason ? std::optional<std::string>(*reason) : std::nullopt}};
  }
  if (*type == "error") {
    auto message = stringAt(frame, "message");
    auto ref = stringAt(frame, "ref");
    return ErrorFrame{message ? *message : std::string("?"), ref ? std::optional<std::string>(*ref) : std::nullopt};
  }
  return std::nullopt;
}

}  // namespace tw::relayframes

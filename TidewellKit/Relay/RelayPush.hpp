#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "TidewellKit/Support/Types.hpp"

namespace tw {

// A push notification the relay is asked to deliver to a device or a Live Activity.
struct RelayPush {
  enum class Kind { liveactivity, alert, background };

  std::string token;
  Kind kind = Kind::alert;
  int priority = 10;
  Bytes payload;  // a JSON object
  std::optional<std::string> collapseID;
  std::optional<Date> expiration;

  friend bool operator==(const RelayPush&, const RelayPush&) = default;
};

// "liveactivity", "alert", "background"; any other text is no kind.
std::string_view rawValue(RelayPush::Kind kind);
std::optional<RelayPush::Kind> relayPushKind(std::string_view raw);

// The relay's answer to a push, or the connection's own (status 0) when there was none.
struct RelayPushResult {
  int status = 0;
  std::optional<std::string> reason;

  bool isSuccess() const { return status == 200; }
  friend bool operator==(const RelayPushResult&, const RelayPushResult&) = default;
};

}  // namespace tw

template <>
struct std::hash<tw::RelayPush> {
  std::size_t operator()(const tw::RelayPush& p) const noexcept;
};

template <>
struct std::hash<tw::RelayPushResult> {
  std::size_t operator()(const tw::RelayPushResult& r) const noexcept;
};

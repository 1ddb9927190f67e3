/*
 * Visits the variant inside a channel event and flattens each alternative into a short line with a
 * fixed prefix, which the relay channel tests compare whole or, where the tail varies, by prefix.
 */
#pragma once
// A channel event as one line of text, so that sequences of events compare in one assertion.
#include <string>
#include <type_traits>
#include <variant>

#include "TidewellKit/Protocol/TWChannelEvent.hpp"
#include "TidewellKit/Protocol/TWMessage.hpp"

namespace larktest {

// A missing optional prints as a dash: a close without an error gives "closed: -", and an invalid
// message whose id could not be read gives "invalid -: " and the reason.
inline std::string describe(const tw::TWChannelEvent& event) {
  using E = tw::TWChannelEvent;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // The last else prints notPaired for whatever no branch above names, so an alternative
        // added to the variant needs its own branch here.
        if constexpr (std::is_same_v<T, E::Waiting>)
          return "waiting: " + e.reason;
        else if constexpr (std::is_same_v<T, E::Message>)
          return "message " +
                 std::string(
                     tw::EnumTraits<tw::TWMessageKind>::names[static_cast<std::size_t>(e.envelope.message.kind())]) +
                 " " + e.envelope.id.string();
        else if constexpr (std::is_same_v<T, E::InvalidMessage>)
          return "invalid " + (e.id ? e.id->string() : std::string("-")) + ": " + e.reason;
        else if constexpr (std::is_same_v<T, E::Undeliverable>)
          return "undeliverable " + e.id.string();
        else if constexpr (std::is_same_v<T, E::Closed>)
          return "closed: " + e.error.value_or("-");
        else if constexpr (std::is_same_v<T, E::Ready>)
          return "ready";
        else
          return "notPaired";
      },
      event.value);
}

}  // namespace larktest

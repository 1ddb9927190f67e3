#pragma once
#include <optional>
#include <string>
#include <variant>

#include "TidewellKit/Protocol/TWEnvelope.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace tw {

// What a channel reports about its link and what arrives on it. A plain value; no equality.
struct TWChannelEvent {
  // The channel cannot carry envelopes at the moment but keeps trying; the text says why.
  struct Waiting {
    std::string reason;
  };
  // An envelope from the peer, opened and decoded.
  struct Message {
    TWEnvelope envelope;
  };
  // Something arrived that could not be opened or decoded. `id` is that envelope's own id and
  // `replyTo` the request it answered, each when at least that much could be read.
  struct InvalidMessage {
    std::optional<Uuid> id;
    std::string reason;
    std::optional<Uuid> replyTo;
  };
  // The envelope with this id, sent from this side, could not be handed to the peer.
  struct Undeliverable {
    Uuid id;
  };
  // The channel has ended: no error after a plain cancel(), else the failure that ended it.
  struct Closed {
    std::optional<std::string> error;
  };
  // The channel can carry envelopes now (again after each regained link).
  struct Ready {};
  // The peer said, in a verified notice, that it does not know this side.
  struct NotPaired {};

  enum class Case { waiting, message, invalidMessage, undeliverable, closed, ready, notPaired };
  using Value = std::variant<Waiting, Message, InvalidMessage, Undeliverable, Closed, Ready, NotPaired>;

  Value value;

  static TWChannelEvent waiting(std::string reason) { return {Waiting{std::move(reason)}}; }
  static TWChannelEvent message(TWEnvelope envelope) { return {Message{std::move(envelope)}}; }
  static TWChannelEvent invalidMessage(std::optional<Uuid> id, std::string reason,
                                       std::optional<Uuid> replyTo = std::nullopt) {
    return {InvalidMessage{id, std::move(reason), replyTo}};
  }
  // The event for an envelope that failed to decode: its salvaged ids and the error's description.
  static TWChannelEvent invalidMessage(const TWDecodingError& error);
  static TWChannelEvent undeliverable(Uuid id) { return {Undeliverable{id}}; }
  static TWChannelEvent closed(std::optional<std::string> error = std::nullopt) { return {Closed{std::move(error)}}; }
  static TWChannelEvent ready() { return {Ready{}}; }
  static TWChannelEvent notPaired() { return {NotPaired{}}; }

  Case kind() const { return static_cast<Case>(value.index()); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

}  // namespace tw

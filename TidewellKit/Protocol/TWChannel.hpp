#pragma once
#include <optional>

#include "TidewellKit/Protocol/TWChannelEvent.hpp"
#include "TidewellKit/Protocol/TWEnvelope.hpp"
#include "TidewellKit/Support/AsyncStream.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace tw {

// The one seam between the device protocol and whatever carries it: moves envelopes between this
// side and one peer and reports what happens to the link as events. Held by shared_ptr; one consumer.
//
// None of the operations blocks, suspends or throws; every failure is an event. They may be called
// from any executor, so a conformer guards its own state.
//
// Rules every conformer keeps: one event stream, made with the channel, unbounded, in order;
// start() reports `ready` whenever the channel can carry envelopes (at once when it already can)
// and does nothing the second time or after the close; send() after the close drops the envelope
// silently; cancel() reports `closed` without error once and then ends the stream; after `closed`
// nothing more is reported. `notPaired` does not close the channel: the consumer decides.
//
// A conformer that overrides send(const TWEnvelope&) adds `using TWChannel::send;` to keep the
// message form visible.
class TWChannel {
 public:
  virtual ~TWChannel() = default;

  // The events; every call returns the same stream. The consumer takes it, starts its reader,
  // then calls start(); events reported in between wait in the stream.
  virtual AsyncStream<TWChannelEvent> events() const = 0;
  virtual void start() = 0;
  virtual void send(const TWEnvelope& envelope) = 0;
  virtual void cancel() = 0;

  // Wraps the message in an envelope with a fresh random id and the given replyTo (none for a
  // request, the request's id for a reply), sends it and returns the id, which a later
  // `undeliverable` names.
  Uuid send(TWMessage message, std::optional<Uuid> replyTo);
};

}  // namespace tw

/*
 * Builds the envelope, then leaves the sending to the conformer's virtual send().
 */
#include "TidewellKit/Protocol/TWChannel.hpp"

namespace tw {

Uuid TWChannel::send(TWMessage message, std::optional<Uuid> replyTo) {
  Uuid id = Uuid::random();
  send(TWEnvelope{.id = id, .replyTo = replyTo, .message = std::move(message)});
  return id;
}

}  // namespace tw

/*
 * Splits a decoding error into the parts that the invalidMessage event carries.
 */
#include "TidewellKit/Protocol/TWChannelEvent.hpp"

namespace tw {

TWChannelEvent TWChannelEvent::invalidMessage(const TWDecodingError& error) {
  return invalidMessage(error.id(), error.description(), error.replyTo());
}

}  // namespace tw

/*
 * Builds the message text of a sealing-layer error from its case, and keeps the free-form reason
 * for invalidPacket alone.
 */
#include "TidewellKit/Relay/RelayCryptoError.hpp"

namespace tw {

namespace {
std::string describe(RelayCryptoError::Case c, const std::string& reason) {
  using C = RelayCryptoError::Case;
  switch (c) {
    case C::invalidPacket: return "Invalid message: " + reason;
    case C::invalidKey: return "Invalid key.";
    case C::decryptionFailed: return "The message could not be decrypted.";
    case C::staleMessage: return "The message is too old or from the future (check the clocks).";
    case C::replayedMessage: return "The message was already received.";
    case C::invalidSignature: return "Invalid signature.";
  }
  return "Invalid message: " + reason;
}
}  // namespace

// The base class is initialised first, so describe reads the reason before it is moved into
// reason_; for other cases the reason is dropped.
RelayCryptoError::RelayCryptoError(Case c, std::string reason)
    : Error(describe(c, reason)), case_(c), reason_(c == Case::invalidPacket ? std::move(reason) : std::string()) {}

}  // namespace tw

#include "TidewellKit/Relay/NotPairedNotice.hpp"

#include <cmath>
#include <cstdint>

#include "TidewellKit/Relay/RelayCryptoError.hpp"
#include "TidewellKit/Relay/RelayIdentity.hpp"
#include "TidewellKit/Support/Crypto.hpp"

namespace tw {

static_assert(NotPairedNotice::prefix.size() == 25);

namespace {
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

std::string NotPairedNotice::signedText(std::string_view from, std::string_view to, double sentAt) {
  std::string text;
  text.reserve(prefix.size() + from.size() + to.size() + 24);
  text.append(prefix).append(from).append(":").append(to).append(":");
  // Callers check the window first, so sentAt is a finite present-day number here.
  text += std::to_string(static_cast<std::int64_t>(std::trunc(sentAt)));
  return text;
}

NotPairedNotice::NotPairedNotice(const RelayIdentity& identity, std::string_view to, Date now)
    : sentAt(std::round(secondsSince1970(now))) {
  signature = identity.signingKey().signature(bytesOf(signedText(identity.id(), to, sentAt)));
}

void NotPairedNotice::verify(const PeerKeys& from, std::string_view to, Date now) const {
  // Written so that a sentAt that is not a number is refused as well.
  if (!(std::fabs(secondsSince1970(now) - sentAt) < window)) throw RelayCryptoError::staleMessage();
  crypto::Ed25519PublicKey key(from.signing);
  auto text = signedText(RelayIdentity::idForSigningKey(from.signing), to, sentAt);
  if (!key.isValidSignature(signature, bytesOf(text))) throw RelayCryptoError::invalidSignature();
}

}  // namespace tw

#pragma once
#include <string>
#include <string_view>

#include "TidewellKit/Models/PeerKeys.hpp"
#include "TidewellKit/Support/Json.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace tw {

class RelayIdentity;

// "I hold no pairing with you", signed with the sender's identity key. The signed text is
// prefix + sender id + ":" + recipient id + ":" + whole seconds, so a notice verifies only for the
// recipient and the time it was made for.
struct NotPairedNotice {
  // Differs from the login prefix, so a login signature can never pass as a notice.
  static constexpr std::string_view prefix = "tidewell-relay-not-paired";
  static constexpr double window = 300;

  double sentAt = 0;  // seconds since 1970; whole in the notices this system makes
  Bytes signature;    // Ed25519, 64 bytes

  NotPairedNotice() = default;
  NotPairedNotice(double sentAt, Bytes signature) : sentAt(sentAt), signature(std::move(signature)) {}
  // Signs a notice for `to` at `now` rounded to whole seconds (halves away from zero).
  NotPairedNotice(const RelayIdentity& identity, std::string_view to, Date now);

  // Fails with staleMessage when sentAt is 300 s or more away from now (checked first), with the
  // library's error when from.signing is no usable key, and with invalidSignature otherwise.
  void verify(const PeerKeys& from, std::string_view to, Date now) const;

  static std::string signedText(std::string_view from, std::string_view to, double sentAt);

  friend bool operator==(const NotPairedNotice&, const NotPairedNotice&) = default;
};

namespace json {
template <>
struct Record<NotPairedNotice> {
  static constexpr auto fields =
      std::make_tuple(field("sentAt", &NotPairedNotice::sentAt), field("signature", &NotPairedNotice::signature));
};
}  // namespace json

}  // namespace tw

template <>
struct std::hash<tw::NotPairedNotice> {
  std::size_t operator()(const tw::NotPairedNotice& n) const noexcept {
    std::size_t h = std::hash<double>{}(n.sentAt);
    for (auto b : n.signature) h = h * 131 + b;
    return h;
  }
};

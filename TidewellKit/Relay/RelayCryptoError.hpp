#pragma once
#include <string>

#include "TidewellKit/Support/Error.hpp"

namespace tw {

// The error of the sealing layer (identities, pair keys, packets, notices).
class RelayCryptoError : public Error {
 public:
  enum class Case { invalidPacket, invalidKey, decryptionFailed, staleMessage, replayedMessage, invalidSignature };

  static RelayCryptoError invalidPacket(std::string reason) {
    return RelayCryptoError(Case::invalidPacket, std::move(reason));
  }
  static RelayCryptoError invalidKey() { return RelayCryptoError(Case::invalidKey); }
  static RelayCryptoError decryptionFailed() { return RelayCryptoError(Case::decryptionFailed); }
  static RelayCryptoError staleMessage() { return RelayCryptoError(Case::staleMessage); }
  static RelayCryptoError replayedMessage() { return RelayCryptoError(Case::replayedMessage); }
  static RelayCryptoError invalidSignature() { return RelayCryptoError(Case::invalidSignature); }

  explicit RelayCryptoError(Case c, std::string reason = {});
  Case kind() const { return case_; }
  // The reason of invalidPacket ("empty", "unknown kind 2", "too short", "not base64"); empty otherwise.
  const std::string& reason() const { return reason_; }

  friend bool operator==(const RelayCryptoError& a, const RelayCryptoError& b) {
    return a.case_ == b.case_ && (a.case_ != Case::invalidPacket || a.reason_ == b.reason_);
  }

 private:
  Case case_;
  std::string reason_;
};

}  // namespace tw

#pragma once
#include <span>
#include <string_view>

#include "TidewellKit/Protocol/TWEnvelope.hpp"
#include "TidewellKit/Relay/PairKey.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace tw {

// A protocol envelope sealed for one direction, with its sending time. The plaintext is the time
// (milliseconds since 1970, 8 bytes big-endian) followed by the envelope's TWJSON text.
struct SealedEnvelope {
  // Largest difference, exclusive, between the sending time and the receiver's clock.
  static constexpr double maxClockSkew = 300;

  struct Opened {
    TWEnvelope envelope;
    Date sentAt;
  };

  // The box (without the packet's kind byte). A time before 1970 is written as 0.
  static Bytes seal(const TWEnvelope& envelope, const PairKey& key, std::string_view from, std::string_view to,
                    Date now);
  // Fails with decryptionFailed (PairKey::open), invalidPacket "too short" for 8 plaintext bytes or
  // fewer, staleMessage when 300 s or more from `now`, or the envelope's TWDecodingError. The
  // replay guard is the caller's next step.
  static Opened open(std::span<const std::uint8_t> box, const PairKey& key, std::string_view from, std::string_view to,
                     Date now);
};

}  // namespace tw

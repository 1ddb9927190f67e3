/*
 * Puts a sending time in front of an envelope before sealing, and checks that time after opening.
 * The time lies inside the sealed plaintext, so it can be read only once the key has opened the
 * box.
 */
#include "TidewellKit/Relay/SealedEnvelope.hpp"

#include <chrono>
#include <cmath>

#include "TidewellKit/Relay/RelayCryptoError.hpp"

namespace tw {

Bytes SealedEnvelope::seal(const TWEnvelope& envelope, const PairKey& key, std::string_view from, std::string_view to,
                           Date now) {
  // Counted in whole milliseconds: seconds as a double times 1000 can fall just short of one.
  const std::int64_t millis = millisecondsSince1970(now);
  // A negative count cast to unsigned would wrap to a huge time.
  const std::uint64_t stamp = millis > 0 ? static_cast<std::uint64_t>(millis) : 0;
  auto json = envelope.encoded();
  Bytes plain;
  plain.reserve(8 + json.size());
  // Highest byte first: 1000 ms is 0x3E8, written as six zero bytes, then 03 and E8.
  for (int shift = 56; shift >= 0; shift -= 8) plain.push_back(static_cast<std::uint8_t>(stamp >> shift));
  plain.insert(plain.end(), json.begin(), json.end());
  return key.seal(plain, from, to);
}

SealedEnvelope::Opened SealedEnvelope::open(std::span<const std::uint8_t> box, const PairKey& key,
                                            std::string_view from, std::string_view to, Date now) {
  auto plain = key.open(box, from, to);
  // Eight bytes hold only the time, with no envelope after it.
  if (plain.size() <= 8) throw RelayCryptoError::invalidPacket("too short");
  std::uint64_t stamp = 0;
  for (int i = 0; i < 8; ++i) stamp = (stamp << 8) | plain[static_cast<std::size_t>(i)];
  // Compared as seconds first: a far-off stamp must not overflow the clock's representation.
  double sent = static_cast<double>(stamp) / 1000;
  // A difference of exactly 300 s is refused. Running before the decode, this reports an old
  // message as stale even if its JSON is bad.
  if (!(std::fabs(sent - secondsSince1970(now)) < maxClockSkew)) throw RelayCryptoError::staleMessage();
  Date sentAt{std::chrono::duration_cast<Date::duration>(std::chrono::milliseconds(stamp))};
  auto envelope = TWEnvelope::decode(std::span(plain).subspan(8));
  return Opened{std::move(envelope), sentAt};
}

}  // namespace tw

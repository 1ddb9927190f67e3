// A relay packet from the relay, and what a sealed value's plain text decodes to once opened.
#include "TidewellKit/Models/BuildActivityState.hpp"
#include "TidewellKit/Relay/RelayPacket.hpp"
#include "TidewellKit/Relay/SealedValue.hpp"
#include "fuzz/FuzzInput.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)tw::RelayPacket::decode(std::span(data, size));
  } catch (const std::exception&) {
  }
  try {
    (void)tw::json::platformDefaultDecoder().decodeBytes<tw::BuildActivityState>(std::span(data, size));
  } catch (const std::exception&) {
  }
  // Opening needs the pair key, which outside bytes do not have: the box is refused, never misread.
  static const tw::PairKey key(tw::Bytes(32, 7));
  try {
    (void)tw::SealedValue::open<tw::BuildActivityState>(fuzz::text(data, size), key, "a", "b");
  } catch (const std::exception&) {
  }
  return 0;
}

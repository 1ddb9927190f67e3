// The protocol envelope as it arrives from a peer.
#include "TidewellKit/Protocol/TWEnvelope.hpp"
#include "fuzz/FuzzInput.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto envelope = tw::TWEnvelope::decode(std::span(data, size));
    (void)tw::TWEnvelope::decode(fuzz::text(data, size));
    (void)envelope;
  } catch (const std::exception&) {
  }
  return 0;
}

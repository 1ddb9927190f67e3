// A frame from the relay as the client reads it (text and binary alike).
#include "TidewellKit/Relay/RelayFrames.hpp"
#include "fuzz/FuzzInput.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rf = tw::relayframes;
  try {
    auto frame = rf::parse(fuzz::text(data, size));
    (void)rf::challengeNonce(frame);
    (void)rf::isAuthOK(frame);
    (void)rf::decodeIncoming(frame);
  } catch (const std::exception&) {
  }
  return 0;
}

// A frame from a client as the development relay reads it.
#include "Standins/relay/RelayServer.hpp"
#include "fuzz/FuzzInput.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)relay::readClientFrame(fuzz::text(data, size));
  return 0;
}

#pragma once
// The relay crypto error a call throws, so that one assertion can compare its case.
#include <gtest/gtest.h>

#include "TidewellKit/Relay/RelayCryptoError.hpp"

namespace larktest {

template <class F>
tw::RelayCryptoError relayError(F f) {
  try {
    f();
  } catch (const tw::RelayCryptoError& e) {
    return e;
  }
  ADD_FAILURE() << "no RelayCryptoError";
  return tw::RelayCryptoError::invalidPacket("none");
}

}  // namespace larktest

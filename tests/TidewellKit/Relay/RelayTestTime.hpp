#pragma once
#include "TidewellKit/Support/Types.hpp"

namespace relaytest {

inline tw::Date at(double seconds) { return tw::dateFromSecondsSince1970(seconds); }
// A fixed present for the relay's time windows.
inline const tw::Date now = at(1'800'000'000);

}  // namespace relaytest

/*
 * Derives a device's peer id from its signing key on each call.
 */
#include "LarkspireServer/Sessions/PairedDevice.hpp"

#include "TidewellKit/Relay/RelayIdentity.hpp"

namespace lark {

std::string PairedDevice::id() const { return tw::RelayIdentity::idForSigningKey(keys.signing); }

}  // namespace lark

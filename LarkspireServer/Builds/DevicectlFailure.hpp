#pragma once
#include "LarkspireServer/Catalog/DevicectlError.hpp"
#include "TidewellKit/Models/BuildError.hpp"

namespace lark {

// The error of a failed devicectl install (phase installing) or launch (phase launching): a known
// cause in the tool's texts, a locked device, else the tool's own description and detail.
tw::BuildError classifyDevicectlFailure(const DevicectlError& error, tw::BuildPhase phase);

}  // namespace lark

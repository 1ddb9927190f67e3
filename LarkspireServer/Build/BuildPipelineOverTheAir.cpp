// The last step of an over-the-air build: pack the app and hand it to the deployer.
#include "LarkspireServer/Build/BuildPipeline.hpp"

namespace lark {

using tw::BuildError;
using tw::BuildErrorCode;
using tw::BuildPhase;

tw::Task<void> BuildPipeline::deployOverTheAir(std::filesystem::path app, tw::BuiltAppInfo info) {
  if (!remote_)
    throw BuildError(BuildPhase::packaging, BuildErrorCode::cloudKitUnavailable,
                     "Over-the-air install is not available: " + remoteUnavailableReason_);
  // Packing the .ipa and the upload are not built yet.
  (void)app;
  (void)info;
  throw BuildError(BuildPhase::packaging, BuildErrorCode::internalError,
                   "Over-the-air install is not supported by this build of Larkspire.");
  co_return;
}

}  // namespace lark

/*
 * Turns a devicectl error into the BuildError shown to the user, going from the most specific
 * explanation to the most general. The phase is passed on to each result.
 */
#include "LarkspireServer/Builds/DevicectlFailure.hpp"

#include "LarkspireServer/Builds/BuildFailureDiagnostics.hpp"

namespace lark {

using tw::BuildErrorCode;
using tw::BuildPhase;

tw::BuildError classifyDevicectlFailure(const DevicectlError& error, BuildPhase phase) {
  std::vector<std::string> parts = error.messages;
  parts.insert(parts.end(), error.codeDescriptions.begin(), error.codeDescriptions.end());
  // Messages and code descriptions are searched as one text, so a cause is found in either.
  if (auto known = diagnoseFailure(joined(parts, "\n"), phase)) return *known;

  for (const auto& d : error.codeDescriptions)
    if (d == "Locked")
      return tw::BuildError(phase, BuildErrorCode::deviceLocked, "The device is locked.",
                            "Unlock the device and try again.");

  // An equal description and detail appear once.
  auto summary = joined(removingDuplicates({error.errorDescription(), error.detail()}), " ");
  if (summary.empty()) summary = "devicectl failed.";
  auto code = phase == BuildPhase::launching ? BuildErrorCode::launchFailed : BuildErrorCode::installFailed;
  return tw::BuildError(phase, code, std::move(summary), std::nullopt);
}

}  // namespace lark

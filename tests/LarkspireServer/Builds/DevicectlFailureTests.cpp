/*
 * Feeds a table of devicectl errors to classifyDevicectlFailure and checks the code, phase and
 * summary of the build error that comes back. The rows share one error number and domain and
 * differ in messages, string codes and phase, so each shows which of these decides the result.
 */
#include <gtest/gtest.h>

#include "LarkspireServer/Builds/DevicectlFailure.hpp"

namespace lark {
namespace {

using tw::BuildErrorCode;
using tw::BuildPhase;

// The number and domain appear in the expected summary of the row without messages, so changing
// them here breaks that row.
DevicectlError devicectlError(std::vector<std::string> messages, std::vector<std::string> codes = {}) {
  return DevicectlError(3002, "com.apple.dt.CoreDeviceError", std::move(messages), std::move(codes));
}

TEST(ClassifyDevicectlFailure, Cases) {
  struct Case {
    DevicectlError error;
    BuildPhase phase;
    BuildErrorCode code;
    std::string summary;
  };
  // No message and an empty message differ: the first falls back to domain and number, the second
  // to a plain sentence. A repeated message is kept once, so three messages give two sentences.
  const std::vector<Case> cases{
      {devicectlError({"The device is locked."}), BuildPhase::installing, BuildErrorCode::deviceLocked,
       "The device is locked."},
      {devicectlError({"Launch failed."}, {"Locked"}), BuildPhase::launching, BuildErrorCode::deviceLocked,
       "The device is locked."},
      {devicectlError({"Failed to install the app."}), BuildPhase::installing, BuildErrorCode::installFailed,
       "Failed to install the app."},
      {devicectlError({"Failed to launch.", "The app crashed.", "Failed to launch."}), BuildPhase::launching,
       BuildErrorCode::launchFailed, "Failed to launch. The app crashed."},
      {devicectlError({""}), BuildPhase::installing, BuildErrorCode::installFailed, "devicectl failed."},
      {devicectlError({}), BuildPhase::installing, BuildErrorCode::installFailed,
       "devicectl failed (com.apple.dt.CoreDeviceError 3002)"},
      {devicectlError({"Installing failed.", "Developer Mode is disabled on this device."}), BuildPhase::installing,
       BuildErrorCode::developerModeDisabled, "Developer Mode is turned off on the device."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    auto e = classifyDevicectlFailure(c.error, c.phase);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.phase, c.phase);
    EXPECT_EQ(e.summary, c.summary);
    // The two general codes must come without a suggestion; for the specific codes the table
    // leaves it unchecked.
    if (c.code == BuildErrorCode::installFailed || c.code == BuildErrorCode::launchFailed) {
      EXPECT_FALSE(e.suggestion);
    }
  }
}

}  // namespace
}  // namespace lark

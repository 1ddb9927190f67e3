/*
 * Decides whether a build is installed through devicectl or over the air, and then names the
 * xcodebuild destination for that choice. resolve finds out whether over-the-air install is
 * possible, looks for the plan's device among those devicectl lists, and returns a mode or throws
 * a BuildError in the preparing phase. destination takes that mode; a local one needs the device
 * UDID whose presence resolve has checked, so resolve comes first. Notes and log lines about the
 * decision go to the reporter.
 */
#include "LarkspireServer/Builds/DeployModeStep.hpp"

#include "LarkspireServer/Builds/XcodebuildCommand.hpp"
#include "Platform/ComputerName.hpp"

namespace lark {

using tw::BuildError;
using tw::BuildErrorCode;
using tw::BuildPhase;
using tw::DeployMode;
using tw::RequestedDeployMode;

DeployModeStep::DeployModeStep(const BuildPlan& plan, BuildReporter& reporter, Devicectl& devicectl,
                               ProcessRunner runner, ToolPaths tools, Remote remote,
                               std::function<std::string()> computerName)
    : plan_(plan),
      reporter_(reporter),
      devicectl_(devicectl),
      runner_(std::move(runner)),
      tools_(std::move(tools)),
      remote_(std::move(remote)),
      computerName_(std::move(computerName)) {}

tw::Task<DeployMode> DeployModeStep::resolve() {
  reporter_.setPhase(BuildPhase::preparing, "Checking device…", 0.01);

  bool ready = false;
  std::optional<std::string> reason;
  if (remote_.deployer) {
    // A deployer is ready exactly when it gives no reason against itself.
    reason = co_await remote_.deployer->unavailableReason();
    ready = !reason;
  } else {
    reason = remote_.unavailableReason;
  }

  const auto requested = plan_.requestedMode;
  // An explicit remote request is settled before any device lookup, so it needs neither a UDID nor
  // a working devicectl.
  if (requested == RequestedDeployMode::remote) {
    if (ready) co_return DeployMode::remote;
    throw BuildError(BuildPhase::preparing, BuildErrorCode::cloudKitUnavailable,
                     "Over-the-air install is not available: " + reason.value_or(""));
  }

  const bool automatic = requested == RequestedDeployMode::automatic;
  // Without a UDID there is nothing to look up, so an automatic request can just go over the air,
  // and one that is not automatic fails here.
  if (!plan_.deviceUDID) {
    if (automatic && ready) {
      reporter_.addNote(
          "The Mac does not know which device this is (connect it to the Mac by cable once), so the app is "
          "installed over the air.");
      co_return DeployMode::remote;
    }
    throw BuildError(BuildPhase::preparing, BuildErrorCode::deviceNotFound, "No target device was selected.");
  }
  const auto& udid = *plan_.deviceUDID;
  const std::string nameForMessages = plan_.deviceName.value_or("the device");

  // A failed listing is logged and leaves the list empty. The device then counts as unknown, which
  // still allows the over-the-air fallback below.
  std::vector<tw::DeviceInfo> devices;
  try {
    devices = co_await devicectl_.listDevices();
  } catch (...) {
    reporter_.appendLog({"devicectl list devices failed: " + tw::describe(std::current_exception())});
  }
  std::optional<tw::DeviceInfo> device;
  for (const auto& d : devices)
    if (d.udid == udid) {
      device = d;
      break;
    }

  // A reachable device that is not set up ends the build even for an automatic request: the user
  // is told what to change on the device instead of being moved to an over-the-air install.
  if (device && device->isReachable) {
    if (device->developerModeEnabled == false)
      throw BuildError(BuildPhase::preparing, BuildErrorCode::developerModeDisabled,
                       "Developer Mode is turned off on " + device->name + ".",
                       "On the device open Settings → Privacy & Security → Developer Mode, turn it on and restart.");
    if (!device->isPaired)
      throw BuildError(BuildPhase::preparing, BuildErrorCode::deviceNotPaired,
                       device->name + " is not paired with " + computerName() + ".",
                       "Connect it once with a cable, tap Trust, and open it in Xcode's Devices window.");
    reporter_.appendLog({"Deploying to " + device->name + " (" + device->model + ", OS " +
                         device->osVersion.value_or("?") + ") via devicectl."});
    co_return DeployMode::local;
  }

  // Reached when the device is missing from the list or listed but unreachable. The listed name is
  // preferred to the plan's.
  if (automatic && ready) {
    auto note = (device ? device->name : nameForMessages) + " is not reachable from " + computerName() +
                " via devicectl, so the app is installed over the air instead.";
    reporter_.addNote(note);
    reporter_.appendLog({note});
    co_return DeployMode::remote;
  }
  if (automatic && reason && !reason->empty()) reporter_.appendLog({"Over-the-air fallback not possible: " + *reason});

  // Tells a device that is listed but unreachable from one devicectl did not list at all.
  std::string summary = device ? device->name + " is not reachable from " + computerName() + "."
                               : nameForMessages + " is not known to " + computerName() + ".";
  std::string suggestion =
      "Unlock the device and make sure it is on the same network as the Mac (or connected by cable).";
  // ready is true here just for a request that was not automatic, since an automatic one has
  // already returned; hence the hint to ask for a remote build.
  if (ready) suggestion += " Alternatively request an over-the-air (remote) build.";
  throw BuildError(BuildPhase::preparing, BuildErrorCode::deviceNotFound, std::move(summary), std::move(suggestion));
}

// The injected function wins when there is one; otherwise the platform's name for this Mac is
// used.
std::string DeployModeStep::computerName() const { return computerName_ ? computerName_() : platform::computerName(); }

// A local build targets the one device by its UDID, a remote one a generic platform, because no
// particular device has to be known to this Mac.
tw::Task<std::string> DeployModeStep::destination(DeployMode mode) {
  if (mode != DeployMode::remote) co_return "id=" + plan_.deviceUDID.value_or("");
  co_return co_await overTheAirDestination();
}

// For a Vision Pro, asks xcodebuild for the scheme's settings with the visionOS destination and
// takes exit code 0 as proof of a native app. A non-zero exit and a probe that throws both lead to
// the iOS destination, so a failed probe does not fail the build.
tw::Task<std::string> DeployModeStep::overTheAirDestination() {
  if (!plan_.isForVisionPro) co_return "generic/platform=iOS";
  auto probe = XcodebuildCommand::showBuildSettings(tools_, plan_, "generic/platform=visionOS", false);
  bool native = false;
  try {
    auto result = co_await runner_.run(std::move(probe), XcodebuildCommand::settingsTimeout);
    native = result.exitCode == 0;
  } catch (...) {
    // A probe that cannot run says nothing about the scheme: build the iPad app.
  }
  if (native) co_return "generic/platform=visionOS";
  reporter_.appendLog({plan_.scheme + " has no native visionOS app; building the iPad app."});
  co_return "generic/platform=iOS";
}

}  // namespace lark

// The first steps of a build: how the app is delivered, and the destination xcodebuild builds for.
#include "LarkspireServer/Builds/BuildPipeline.hpp"

namespace lark {

using tw::BuildError;
using tw::BuildErrorCode;
using tw::BuildPhase;
using tw::DeployMode;
using tw::RequestedDeployMode;

// Chooses between devicectl and over-the-air delivery. A remote request is settled by the deployer
// alone and never looks at the device; a local request never falls back; an automatic one prefers
// a reachable device and goes over the air when the device is unreachable or unknown.
tw::Task<DeployMode> BuildPipeline::resolveDeployMode() {
  setPhase(BuildPhase::preparing, "Checking device…", 0.01);

  bool ready = false;
  std::optional<std::string> reason;
  // Readiness is the absence of a reason: a deployer that returns nullopt can be used. Without a
  // deployer, ready stays false and the reason handed to the pipeline stands in, so the messages
  // below can still say why.
  if (remote_) {
    reason = co_await remote_->unavailableReason();
    ready = !reason;
  } else {
    reason = remoteUnavailableReason_;
  }

  const auto requested = plan_.requestedMode;
  if (requested == RequestedDeployMode::remote) {
    if (ready) co_return DeployMode::remote;
    throw BuildError(BuildPhase::preparing, BuildErrorCode::cloudKitUnavailable,
                     "Over-the-air install is not available: " + reason.value_or(""));
  }

  const bool automatic = requested == RequestedDeployMode::automatic;
  // Without a UDID there is nothing to look up in devicectl's list, so the choice ends here: over
  // the air for an automatic request with a ready deployer, deviceNotFound otherwise.
  if (!plan_.deviceUDID) {
    if (automatic && ready) {
      notes_.push_back(
          "The Mac does not know which device this is (connect it to the Mac by cable once), so the app is "
          "installed over the air.");
      co_return DeployMode::remote;
    }
    throw BuildError(BuildPhase::preparing, BuildErrorCode::deviceNotFound, "No target device was selected.");
  }
  const auto& udid = *plan_.deviceUDID;
  const std::string nameForMessages = plan_.deviceName.value_or("the device");

  std::vector<tw::DeviceInfo> devices;
  try {
    // A listing that fails does not end the build. The list stays empty, the device then counts as
    // unknown, and the code below falls back or throws deviceNotFound; the log keeps the real
    // cause.
    devices = co_await devicectl_.listDevices();
  } catch (...) {
    appendLog({"devicectl list devices failed: " + tw::describe(std::current_exception())});
  }
  std::optional<tw::DeviceInfo> device;
  for (const auto& d : devices)
    if (d.udid == udid) {
      device = d;
      break;
    }

  // Once the device is reachable, the problems found here fail the build even for an automatic
  // request with a ready deployer, because the user can fix them on the device.
  if (device && device->isReachable) {
    if (device->developerModeEnabled == false)
      throw BuildError(BuildPhase::preparing, BuildErrorCode::developerModeDisabled,
                       "Developer Mode is turned off on " + device->name + ".",
                       "On the device open Settings → Privacy & Security → Developer Mode, turn it on and restart.");
    if (!device->isPaired)
      throw BuildError(BuildPhase::preparing, BuildErrorCode::deviceNotPaired,
                       device->name + " is not paired with " + computerName() + ".",
                       "Connect it once with a cable, tap Trust, and open it in Xcode's Devices window.");
    appendLog({"Deploying to " + device->name + " (" + device->model + ", OS " + device->osVersion.value_or("?") +
               ") via devicectl."});
    co_return DeployMode::local;
  }

  // Covers both a listed device that is unreachable and one missing from the list, which is why
  // the name may have to come from the plan.
  if (automatic && ready) {
    auto note = (device ? device->name : nameForMessages) + " is not reachable from " + computerName() +
                " via devicectl, so the app is installed over the air instead.";
    notes_.push_back(note);
    appendLog({note});
    co_return DeployMode::remote;
  }
  if (automatic && reason && !reason->empty()) appendLog({"Over-the-air fallback not possible: " + *reason});

  std::string summary = device ? device->name + " is not reachable from " + computerName() + "."
                               : nameForMessages + " is not known to " + computerName() + ".";
  std::string suggestion = "Unlock the device and make sure it is on the same network as the Mac (or connected by cable).";
  if (ready) suggestion += " Alternatively request an over-the-air (remote) build.";
  throw BuildError(BuildPhase::preparing, BuildErrorCode::deviceNotFound, std::move(summary), std::move(suggestion));
}

// Returns the value for xcodebuild's -destination. Builds for other devices get iOS without a
// probe; for Vision Pro, xcodebuild is asked whether the scheme has settings for visionOS.
tw::Task<std::string> BuildPipeline::destination() {
  if (!plan_.isForVisionPro) co_return "generic/platform=iOS";
  Command probe{.executable = env_.tools.xcrun};
  probe.arguments.push_back("xcodebuild");
  // The probe names the same project, scheme and configuration as the real build, so its answer
  // holds for what is built later.
  for (auto& a : plan_.project.xcodebuildArguments()) probe.arguments.push_back(std::move(a));
  for (const auto& a : {std::string("-scheme"), plan_.scheme, std::string("-configuration"), plan_.configuration,
                        std::string("-destination"), std::string("generic/platform=visionOS"),
                        std::string("-showBuildSettings")})
    probe.arguments.push_back(a);
  bool native = false;
  try {
    auto result = co_await env_.runner.run(std::move(probe), settingsTimeout);
    // The exit code alone decides; the printed settings are not read. Exit code 0 gives visionOS,
    // while any other code, or a run that throws, gives the iPad app.
    native = result.exitCode == 0;
  } catch (...) {
    // A probe that cannot run says nothing about the scheme: build the iPad app.
  }
  if (native) co_return "generic/platform=visionOS";
  appendLog({plan_.scheme + " has no native visionOS app; building the iPad app."});
  co_return "generic/platform=iOS";
}

}  // namespace lark

/*
 * Installs the built app on the device with devicectl, then launches it, writing each command line
 * and its outcome to the build log. The two halves treat a DevicectlError differently: from the
 * install it is classified and thrown, which ends the build, while from the launch it becomes a
 * note and run returns normally. A cancellation between the two is noticed before the launch
 * begins.
 */
#include "LarkspireServer/Builds/DeviceInstallStep.hpp"

#include "LarkspireServer/Builds/DevicectlFailure.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace lark {

namespace fs = std::filesystem;
using tw::BuildErrorCode;
using tw::BuildPhase;

namespace {

// devicectl's messages as the log shows them.
std::vector<std::string> logLines(const DevicectlError& error) {
  std::vector<std::string> lines;
  for (const auto& m : error.messages) lines.push_back("devicectl: " + m);
  return lines;
}

}  // namespace

DeviceInstallStep::DeviceInstallStep(const BuildPlan& plan, BuildReporter& reporter, Devicectl& devicectl)
    : plan_(plan), reporter_(reporter), devicectl_(devicectl) {}

tw::Task<void> DeviceInstallStep::run(fs::path app, tw::BuiltAppInfo info) {
  const auto udid = plan_.deviceUDID.value_or("");
  reporter_.setPhase(BuildPhase::installing,
                     "Installing " + info.name + " on " + plan_.deviceName.value_or("device") + "…", 0.82);
  reporter_.appendLog({"$ xcrun devicectl device install app --device " + udid + " " + app.string()});

  std::exception_ptr failure;
  try {
    auto arguments = Devicectl::installArguments(udid, app);
    co_await devicectl_.run(std::move(arguments), Devicectl::installTimeout);
  } catch (...) {
    failure = std::current_exception();
  }
  // Only a DevicectlError is logged and classified. Another exception, such as tw::Cancelled,
  // matches no handler and leaves run unchanged.
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const DevicectlError& error) {
      reporter_.appendLog(logLines(error));
      throw classifyDevicectlFailure(error, BuildPhase::installing);
    }
  }

  co_await tw::checkCancellation();  // the app stays installed
  reporter_.appendLog({"Installed."});

  reporter_.setPhase(BuildPhase::launching, "Launching " + info.name + "…", 0.95);
  reporter_.appendLog(
      {"$ xcrun devicectl device process launch --device " + udid + " --terminate-existing " + info.bundleID});
  // `failure` is still null here, because the block above throws on whatever the install left in
  // it.
  try {
    auto arguments = Devicectl::launchArguments(udid, info.bundleID);
    co_await devicectl_.run(std::move(arguments), Devicectl::launchTimeout);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    reporter_.appendLog({"Launched."});
    co_return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const DevicectlError& error) {
    reporter_.appendLog(logLines(error));
    // The classification serves only for the wording of the note here; the error itself is not
    // thrown.
    const auto classified = classifyDevicectlFailure(error, BuildPhase::launching);
    // The classifier's hint for a locked device says to try again, but the app is already
    // installed and only has to be opened.
    const std::string hint = classified.code == BuildErrorCode::deviceLocked
                                 ? "Unlock the device and open " + info.name + " yourself."
                                 : classified.suggestion.value_or("");
    // Without a hint the text ends in the joining blank, which the trim below removes.
    const std::string note = "Installed, but the app could not be launched: " + classified.summary + " " + hint;
    reporter_.addNote(std::string(tw::trimSpacesAndTabs(note)));
  }
}

}  // namespace lark

// The last step of a local build: devicectl installs the app on the device and launches it. A
// launch that fails leaves the app installed; the user gets a note instead of a failed build.
#include "LarkspireServer/Builds/BuildPipeline.hpp"
#include "LarkspireServer/Builds/DevicectlFailure.hpp"

namespace lark {

namespace fs = std::filesystem;
using tw::BuildErrorCode;
using tw::BuildPhase;

namespace {

// Strips spaces and tabs from both ends and keeps those inside; text of blanks alone gives an
// empty string. The launch note needs it because an empty hint would leave a space at its end.
std::string trimmedBlanks(const std::string& text) {
  const auto blank = " \t";
  auto b = text.find_first_not_of(blank);
  if (b == std::string::npos) return {};
  auto e = text.find_last_not_of(blank);
  return text.substr(b, e - b + 1);
}

}  // namespace

// Runs two devicectl commands with different weight: a failed install throws and fails the build,
// while a DevicectlError from the launch becomes a note and the method returns normally.
tw::Task<void> BuildPipeline::installLocally(fs::path app, tw::BuiltAppInfo info) {
  const auto udid = plan_.deviceUDID.value_or("");
  setPhase(BuildPhase::installing, "Installing " + info.name + " on " + plan_.deviceName.value_or("device") + "…",
           0.82);
  appendLog({"$ xcrun devicectl device install app --device " + udid + " " + app.string()});

  std::exception_ptr failure;
  try {
    auto arguments = Devicectl::installArguments(udid, app);
    co_await devicectl_.run(std::move(arguments), Devicectl::installTimeout);
  } catch (...) {
    failure = std::current_exception();
  }
  // Only a DevicectlError is logged and translated into a build error; any other exception leaves
  // unchanged through the rethrow. Either way a failed install ends here, so failure is null again
  // when the launch begins.
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const DevicectlError& error) {
      std::vector<std::string> lines;
      for (const auto& m : error.messages) lines.push_back("devicectl: " + m);
      appendLog(lines);
      throw classifyDevicectlFailure(error, BuildPhase::installing);
    }
  }

  // A cancellation that arrived during the install takes effect here, before the app is started on
  // the device.
  co_await tw::checkCancellation();  // the app stays installed
  appendLog({"Installed."});

  setPhase(BuildPhase::launching, "Launching " + info.name + "…", 0.95);
  appendLog({"$ xcrun devicectl device process launch --device " + udid + " --terminate-existing " + info.bundleID});
  try {
    auto arguments = Devicectl::launchArguments(udid, info.bundleID);
    co_await devicectl_.run(std::move(arguments), Devicectl::launchTimeout);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    appendLog({"Launched."});
    co_return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const DevicectlError& error) {
    std::vector<std::string> lines;
    for (const auto& m : error.messages) lines.push_back("devicectl: " + m);
    appendLog(lines);
    const auto classified = classifyDevicectlFailure(error, BuildPhase::launching);
    // A locked device gets a hint that names the app to open; for other codes the classifier's
    // suggestion is used, or nothing when it has none.
    const std::string hint = classified.code == BuildErrorCode::deviceLocked
                                 ? "Unlock the device and open " + info.name + " yourself."
                                 : classified.suggestion.value_or("");
    notes_.push_back(
        trimmedBlanks("Installed, but the app could not be launched: " + classified.summary + " " + hint));
  }
}

}  // namespace lark

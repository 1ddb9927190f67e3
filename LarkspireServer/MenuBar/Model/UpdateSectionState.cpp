/*
 * Derives the update section and the settings state from the updater's observed values. The
 * section exists only while a release is available; its buttons, problem line and status text then
 * follow from the phase, the install error and the blocker.
 */
#include "LarkspireServer/MenuBar/Model/UpdateSectionState.hpp"

#include <boost/url/parse.hpp>

#include "LarkspireServer/MenuBar/Model/WindowDialog.hpp"

namespace lark {

// Every condition must hold: an install error ends the waiting, and so does any phase other than
// idle.
bool waitsForIdleBuilds(const UpdaterInput& updater, bool buildsActive) {
  return updater.installsAutomatically && updater.available && updater.phase == UpdatePhase::idle &&
         !updater.installError && buildsActive;
}

std::string releaseText(const ReleaseInput& release) {
  if (release.build) return release.version + " (" + *release.build + ")";
  return release.version;
}

bool isOpenableDownloadURL(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  // Text that does not parse, a relative address, plain http and an empty host all give false,
  // which leaves the download button disabled.
  return parsed->scheme_id() == boost::urls::scheme::https && parsed->has_authority() && !parsed->host().empty();
}

std::optional<UpdateState> updateSectionState(const UpdaterInput& updater, const VersionInput& running,
                                              bool buildsActive) {
  if (!updater.available) return std::nullopt;
  const ReleaseInput& release = *updater.available;
  UpdateState state;
  state.sentence = "Larkspire " + releaseText(release) + " is available. You have " + runningVersionText(running) + ".";
  state.notes = release.notes;
  // The error takes the single problem line, but the blocker alone decides below whether a
  // download is offered. With both set, the user reads the error and still gets the download.
  state.problem = updater.installError ? updater.installError : updater.installBlocker;
  state.showsDownload = updater.installBlocker.has_value();
  state.downloadURL = release.manualDownloadURL;
  state.downloadEnabled = isOpenableDownloadURL(release.manualDownloadURL);
  state.installEnabled = updater.phase == UpdatePhase::idle;
  state.installing = updater.phase == UpdatePhase::installing;
  // The two texts cannot compete, since waiting requires the idle phase. When neither applies,
  // statusText stays empty.
  if (state.installing) {
    state.statusText = "Installing…";
  } else if (waitsForIdleBuilds(updater, buildsActive)) {
    state.statusText = "Installs when the builds have finished.";
  }
  return state;
}

SettingsState settingsState(const UpdaterInput& updater, bool preventSleep) {
  return SettingsState{
      .preventSleep = preventSleep,
      .updaterConfigured = updater.isConfigured,
      .checkEnabled = updater.phase == UpdatePhase::idle,
      .installsAutomatically = updater.installsAutomatically,
  };
}

}  // namespace lark

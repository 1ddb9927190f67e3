#pragma once
#include <optional>
#include <string>

#include "LarkspireServer/MenuBar/Model/MenuBarInputs.hpp"
#include "LarkspireServer/MenuBar/Model/MenuBarSnapshot.hpp"

namespace lark {

// The update section's content; nothing while no release is available.
std::optional<UpdateState> updateSectionState(const UpdaterInput& updater, const VersionInput& running,
                                              bool buildsActive);

// AppUpdater.waitsForIdleBuilds: automatic installation is on and waits for the builds to end.
bool waitsForIdleBuilds(const UpdaterInput& updater, bool buildsActive);

// "1.2 (7)", or "1.2" for a release without a build.
std::string releaseText(const ReleaseInput& release);

// True for an absolute https address with a host: the only kind the window opens for a download.
bool isOpenableDownloadURL(const std::string& url);

// The settings menu's state.
SettingsState settingsState(const UpdaterInput& updater, bool preventSleep);

}  // namespace lark

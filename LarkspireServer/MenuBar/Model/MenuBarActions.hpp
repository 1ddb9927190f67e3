#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "LarkspireServer/MenuBar/Model/WindowDialog.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace lark {

// Every user action the tray window can take. The window calls these on the UI thread; an
// implementation posts each call onto the main loop and returns at once (nothing here may block).
// The window learns the effect from the next snapshot.
class MenuBarActions {
 public:
  virtual ~MenuBarActions() = default;

  // The status-bar icon was shown: starts the services (only the first call does anything).
  virtual void start() = 0;
  // ProjectStore.add with what the open dialog or a drop gave.
  virtual void addProjects(std::vector<std::filesystem::path> urls) = 0;
  // ProjectStore.remove, after the user confirmed.
  virtual void removeProject(tw::Uuid id) = 0;
  // ProjectStore.refresh in a task of its own.
  virtual void refreshSchemes(tw::Uuid id) = 0;
  // Shows the project's bundle in the file manager.
  virtual void showInFileManager(std::filesystem::path path) = 0;
  // BuildService.cancel.
  virtual void cancelBuild(tw::Uuid jobID) = 0;
  // SleepPreventer.isEnabled.
  virtual void setPreventSleep(bool on) = 0;
  // AppUpdater.installsAutomatically.
  virtual void setInstallsAutomatically(bool on) = 0;
  // AppUpdater.check; `done` gets the outcome, from any thread (the window moves it onto its own).
  virtual void checkForUpdates(std::function<void(UpdateCheckOutcome)> done) = 0;
  // AppUpdater.install in a task of its own.
  virtual void installUpdate() = 0;
  // Opens the release's manual download address (only https addresses reach this).
  virtual void openDownload(std::string url) = 0;
  // Ends the application.
  virtual void quit() = 0;
};

}  // namespace lark

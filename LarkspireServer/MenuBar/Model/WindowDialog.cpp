/*
 * Builds the confirmations and notices of the window and words the running version. The functions
 * only return values: nothing is removed or installed until the dialog's action is run.
 */
#include "LarkspireServer/MenuBar/Model/WindowDialog.hpp"

namespace lark {

// The action keeps its own copy of the id, so it stays usable after `project` is gone or changed.
WindowDialog removalDialog(const Project& project, std::function<void(const tw::Uuid&)> remove) {
  return WindowDialog{
      .title = "Remove " + project.displayName + "?",
      .message = "This project will no longer be buildable with Larkspire. The files will not be deleted.",
      .destructiveTitle = "Remove",
      .action =
          [remove = std::move(remove), id = project.id] {
            // An empty callback would throw when called, so confirming does nothing in that case.
            if (remove) remove(id);
          },
  };
}

WindowDialog installConfirmation(std::function<void()> install) {
  return WindowDialog{
      .title = "Install Update Now?",
      .message = "Larkspire restarts to install the update, which stops the running and queued builds.",
      .destructiveTitle = "Install",
      .action = std::move(install),
  };
}

// Both dialogs leave destructiveTitle and action unset, which makes them notices rather than
// confirmations.
std::optional<WindowDialog> checkResultDialog(const UpdateCheckOutcome& outcome, const VersionInput& running) {
  switch (outcome.kind) {
    case UpdateCheckOutcome::Kind::failed:
      return WindowDialog{.title = "Update Check Failed", .message = outcome.errorText};
    case UpdateCheckOutcome::Kind::upToDate:
      return WindowDialog{.title = "Larkspire Is Up to Date",
                          .message = "Version " + runningVersionText(running) + " is the newest version."};
    case UpdateCheckOutcome::Kind::found: break;
  }
  return std::nullopt;
}

std::string runningVersionText(const VersionInput& running) {
  if (running.buildVersion) return running.shortVersion + " (" + *running.buildVersion + ")";
  return running.shortVersion;
}

}  // namespace lark

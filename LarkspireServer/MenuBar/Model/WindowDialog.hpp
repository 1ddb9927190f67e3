#pragma once
#include <functional>
#include <optional>
#include <string>

#include "LarkspireServer/Catalog/Project.hpp"
#include "LarkspireServer/MenuBar/Model/MenuBarInputs.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace lark {

// A confirmation or notice shown inside the tray window. With a destructive title it is a
// confirmation (Cancel and that button); without one a notice with a single "OK".
// Two dialogs are the same dialog when their ids are equal; texts and action do not count.
struct WindowDialog {
  tw::Uuid id = tw::Uuid::random();
  std::string title;
  std::string message;
  std::optional<std::string> destructiveTitle;
  std::function<void()> action;  // run on confirmation; may be empty

  friend bool operator==(const WindowDialog& a, const WindowDialog& b) { return a.id == b.id; }
};

// "Remove <name>?"; the action removes the project captured here, by its id.
WindowDialog removalDialog(const Project& project, std::function<void(const tw::Uuid&)> remove);

// "Install Update Now?" for an installation while builds run or wait.
WindowDialog installConfirmation(std::function<void()> install);

// How a manual update check ended.
struct UpdateCheckOutcome {
  enum class Kind { failed, upToDate, found };
  Kind kind = Kind::upToDate;
  std::string errorText;  // the error's description for `failed`
};

// The dialog a manual check presents: "Update Check Failed" with the error, "Larkspire Is Up to
// Date" with the running version, nothing when a release was found (the update section shows it).
std::optional<WindowDialog> checkResultDialog(const UpdateCheckOutcome& outcome, const VersionInput& running);

// "1.0.0 (1)", or "1.0.0" when the bundle has no build version.
std::string runningVersionText(const VersionInput& running);

}  // namespace lark

#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "LarkspireServer/Catalog/Project.hpp"
#include "LarkspireServer/MenuBar/Model/MenuBarIcon.hpp"
#include "LarkspireServer/MenuBar/Model/MenuBarInputs.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace lark {

// Everything the tray window shows, as plain values. Made on the main loop by makeSnapshot and
// handed to the UI thread, which only reads it. Immutable once made.

// A titled warning row ("Remote access", "iCloud").
struct ProblemRow {
  std::string title;
  std::string problem;

  friend bool operator==(const ProblemRow&, const ProblemRow&) = default;
};

// What a project row shows about its active build.
struct RowJob {
  tw::Uuid id;
  std::string summary;     // scheme · configuration · device
  double progress = 0;     // 0...1
  std::string statusLine;  // under the progress bar

  friend bool operator==(const RowJob&, const RowJob&) = default;
};

struct ProjectRow {
  Project project;
  std::filesystem::path iconFile;       // the stored icon PNG (it may not exist)
  std::optional<std::string> subtitle;  // shown when no job is active
  bool subtitleIsError = false;         // red when the project's inspection failed
  std::optional<RowJob> job;
  std::string tooltip;

  friend bool operator==(const ProjectRow&, const ProjectRow&) = default;
};

struct SettingsState {
  bool preventSleep = false;
  bool updaterConfigured = false;
  bool checkEnabled = false;  // only while the updater is idle
  bool installsAutomatically = false;

  friend bool operator==(const SettingsState&, const SettingsState&) = default;
};

struct UpdateState {
  std::string sentence;  // "Larkspire 1.2 (7) is available. You have 1.0 (1)."
  std::optional<std::string> notes;
  std::optional<std::string> problem;  // the install error, else the blocker
  bool showsDownload = false;          // "Download" in place of "Install and restart"
  std::string downloadURL;
  bool downloadEnabled = false;  // only an https address is opened
  bool installEnabled = false;   // only while the updater is idle
  bool installing = false;       // the spinner with "Installing…"
  std::optional<std::string> statusText;

  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

struct MenuBarSnapshot {
  MenuBarIcon icon = MenuBarIcon::idle;
  std::optional<std::string> toolchainProblem;  // the first problem only
  std::vector<ProjectRow> projects;
  std::vector<ProblemRow> problems;  // "Remote access", then "iCloud"
  SettingsState settings;
  std::optional<UpdateState> update;
  bool buildsActive = false;   // a build runs or waits: installing asks first
  VersionInput running;        // the running copy's versions
  std::string runningVersion;  // "1.0.0 (1)"

  friend bool operator==(const MenuBarSnapshot&, const MenuBarSnapshot&) = default;
};

// The whole snapshot from the inputs. Pure; never fails.
MenuBarSnapshot makeSnapshot(const MenuBarInputs& inputs);

}  // namespace lark

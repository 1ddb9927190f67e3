/*
 * Turns one set of service inputs into the plain values the window draws. It holds no state and
 * leaves nearly all wording and case decisions to the helpers for rows, problems, updates and
 * versions, so the same inputs give the same snapshot.
 */
#include "LarkspireServer/MenuBar/Model/MenuBarSnapshot.hpp"

#include "LarkspireServer/MenuBar/Model/ProblemRows.hpp"
#include "LarkspireServer/MenuBar/Model/ProjectRows.hpp"
#include "LarkspireServer/MenuBar/Model/UpdateSectionState.hpp"
#include "LarkspireServer/MenuBar/Model/WindowDialog.hpp"

namespace lark {

MenuBarSnapshot makeSnapshot(const MenuBarInputs& in) {
  MenuBarSnapshot s;
  s.icon = iconImage(in.builds, in.now);
  s.toolchainProblem = toolchainProblem(in.toolchainProblems);
  for (const Project& project : in.projects) {
    ProjectRow row{.project = project, .iconFile = in.iconsFolder / project.iconFileName()};
    // A row carries either a job or a subtitle. The pointer leads into in.builds, so the values
    // are copied out here and the snapshot keeps no reference to the inputs.
    if (const JobInput* job = activeJob(in.builds, project.id)) {
      row.job = RowJob{.id = job->id,
                       .summary = requestSummary(job->request),
                       .progress = job->status.progress.value_or(0),
                       .statusLine = statusLine(job->status)};
    } else {
      row.subtitle = projectSubtitle(project);
      row.subtitleIsError = project.lastError.has_value();
    }
    row.tooltip = projectTooltip(project);
    s.projects.push_back(std::move(row));
  }
  if (auto text = relayProblem(in.relay)) s.problems.push_back({relayProblemTitle, *text});
  if (auto text = cloudProblem(in.cloud)) s.problems.push_back({cloudProblemTitle, *text});
  // Set before the update section, which takes it as an argument.
  s.buildsActive = in.builds.hasActiveBuilds();
  s.settings = settingsState(in.updater, in.preventSleep);
  s.update = updateSectionState(in.updater, in.running, s.buildsActive);
  s.running = in.running;
  s.runningVersion = runningVersionText(in.running);
  return s;
}

}  // namespace lark

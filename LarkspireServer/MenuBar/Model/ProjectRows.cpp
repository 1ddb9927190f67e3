/*
 * Finds the job that belongs to a project and words the texts of its row. Each function reads only
 * its arguments, and where several texts could apply, the order of the checks decides.
 */
#include "LarkspireServer/MenuBar/Model/ProjectRows.hpp"

namespace lark {

const JobInput* activeJob(const BuildsInput& builds, const tw::Uuid& projectID) {
  // The result points into `builds`, so it must not outlive it or a change to its queue.
  if (builds.current && builds.current->request.projectID == projectID) return &*builds.current;
  for (const auto& job : builds.queue) {
    if (job.request.projectID == projectID) return &job;
  }
  return nullptr;
}

std::optional<std::string> projectSubtitle(const Project& project) {
  // Tested first, so a failed first inspection shows its error instead of "Reading schemes…".
  if (project.lastError) return project.lastError;
  if (!project.lastRefreshed) return "Reading schemes…";
  return std::nullopt;
}

std::string requestSummary(const RequestInput& request) {
  std::string summary = request.scheme + " · " + request.configuration;
  if (request.deviceName) {
    // The asking device is named only when the request has no target device.
    summary += " · " + *request.deviceName;
  } else if (request.originDeviceName) {
    summary += " · " + *request.originDeviceName;
  }
  return summary;
}

std::string statusLine(const tw::BuildStatus& status) {
  if (status.phase == tw::BuildPhase::queued) {
    // Position 1 gives "Waiting for 1 build ahead", 3 gives "3 builds"; a missing position or one
    // below 1 falls through to "Queued".
    if (status.queuePosition && *status.queuePosition >= 1) {
      std::int64_t n = *status.queuePosition;
      return "Waiting for " + std::to_string(n) + " build" + (n == 1 ? "" : "s") + " ahead";
    }
    return "Queued";
  }
  if (!status.detail.empty()) return status.detail;
  return std::string(tw::displayName(status.phase));
}

std::string projectTooltip(const Project& project) { return project.lastError.value_or(project.path); }

}  // namespace lark

#pragma once
#include <optional>
#include <string>

#include "LarkspireServer/Catalog/Project.hpp"
#include "LarkspireServer/MenuBar/Model/MenuBarInputs.hpp"
#include "TidewellKit/Models/BuildStatus.hpp"

namespace lark {

// The texts of a project row in the projects section.

// The running job when it builds this project, else the first queued one in queue order;
// finished jobs are never considered. Points into `builds`.
const JobInput* activeJob(const BuildsInput& builds, const tw::Uuid& projectID);

// The second line without a job: the last error, "Reading schemes…" before the first
// inspection, nothing after it.
std::optional<std::string> projectSubtitle(const Project& project);

// Scheme · configuration · device (the device when the request or its origin names one).
std::string requestSummary(const RequestInput& request);

// "Waiting for N build(s) ahead" or "Queued" for a queued job; else the detail, or the phase's title.
std::string statusLine(const tw::BuildStatus& status);

// The last error, else the path.
std::string projectTooltip(const Project& project);

}  // namespace lark

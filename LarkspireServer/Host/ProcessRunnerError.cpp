/*
 * Builds the runner's two kinds of error: each factory composes the user-facing sentence and also
 * stores its parts, leaving the field that belongs to the other kind empty or 0.
 */
#include "LarkspireServer/Host/ProcessRunnerError.hpp"

namespace lark {

ProcessRunnerError ProcessRunnerError::launchFailed(const std::string& description, const std::string& reason) {
  return ProcessRunnerError(Case::launchFailed, "Could not run " + description + ": " + reason, description, reason, 0);
}

ProcessRunnerError ProcessRunnerError::timedOut(const std::string& description, std::int64_t seconds) {
  return ProcessRunnerError(Case::timedOut,
                            description + " did not finish within " + std::to_string(seconds) + " seconds.",
                            description, "", seconds);
}

}  // namespace lark

/*
 * Fills in the build error record and cuts the display name out of a diagnostic's file path.
 */
#include "TidewellKit/Models/BuildError.hpp"

namespace tw {

// The base class is initialised first, so it takes a copy of the summary before the parameter is
// moved into the field.
BuildError::BuildError(BuildPhase phase, BuildErrorCode code, std::string summary,
                       std::optional<std::string> suggestion, std::vector<CompilerIssue> compilerErrors)
    : Error(summary),
      phase(phase),
      code(code),
      summary(std::move(summary)),
      suggestion(std::move(suggestion)),
      compilerErrors(std::move(compilerErrors)) {}

std::optional<std::string> CompilerIssue::fileName() const {
  if (!file) return std::nullopt;
  std::string_view path = *file;
  if (path.empty()) return std::string();
  auto end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return std::string("/");
  // Trailing slashes go first, so "/a/App.swift/" and "/a/App.swift" both give "App.swift".
  path = path.substr(0, end + 1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace tw

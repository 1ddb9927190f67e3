/*
 * Answers the standard options and reports wrong command lines; both functions print and hand back
 * an exit status, leaving the exit itself to the caller.
 */
#include "TidewellKit/Support/CommandLine.hpp"

#include <cstdio>

namespace tw {

std::optional<int> handleStandardOptions(const ProgramInfo& program, int argc, char** argv) {
  // Starts past the program name; the first match in argument order wins.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(program.usage.c_str(), stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("%s %s\n", program.name.c_str(), program.version.c_str());
      return 0;
    }
  }
  return std::nullopt;
}

int usageError(const ProgramInfo& program, std::string_view problem) {
  std::fprintf(stderr, "%s: %.*s\n%s", program.name.c_str(), static_cast<int>(problem.size()), problem.data(),
               program.usage.c_str());
  return 2;
}

}  // namespace tw

#pragma once
// The command-line conventions every program of ours keeps: `--help` prints the usage to standard
// output and exits 0, `--version` prints the program's name and version and exits 0, and a wrong
// command line prints what is wrong and the usage to standard error and exits 2.
#include <optional>
#include <string>
#include <string_view>

namespace tw {

struct ProgramInfo {
  std::string name;     // as the user types it, e.g. "tidewell-relay"
  std::string usage;    // the whole usage text, ending in a line feed
  std::string version;  // e.g. the short version of the build
};

// Looks for --help and --version among the arguments; when one is there, prints what it asks for
// and returns the exit status (0). Otherwise nothing.
std::optional<int> handleStandardOptions(const ProgramInfo& program, int argc, char** argv);

// Prints "<name>: <problem>" and the usage to standard error; returns 2, the status of a wrong
// command line.
int usageError(const ProgramInfo& program, std::string_view problem);

}  // namespace tw

#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lark {

// One subprocess to run. Callers fill all four fields.
struct Command {
  // The program to start, e.g. /usr/bin/xcrun (take it from ToolPaths).
  std::filesystem::path executable;
  // The arguments in order, without the program's own name.
  std::vector<std::string> arguments;
  // Absent: the subprocess starts in this process's working directory.
  std::optional<std::filesystem::path> workingDirectory;
  // Set on top of the inherited environment (after NSUnbufferedIO=YES, so an entry here wins).
  std::map<std::string, std::string> environment;

  // The text form used in error messages and build logs: the path and each argument separated by
  // one blank, every part that contains a blank wrapped in single quotes; nothing else is escaped.
  std::string description() const;

  friend bool operator==(const Command&, const Command&) = default;
};

}  // namespace lark

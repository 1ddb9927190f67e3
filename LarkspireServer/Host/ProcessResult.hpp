#pragma once
#include <cstdint>
#include <ostream>
#include <string>

namespace lark {

// The collected outcome of one run. Standard output and standard error stay apart; each is its
// lines joined by "\n", without a line feed after the last line.
// (stdout/stderr are C macros, hence stdOut/stdErr.)
struct ProcessResult {
  std::int32_t exitCode = -1;  // -1 until the exit has been seen
  std::string stdOut;
  std::string stdErr;

  friend bool operator==(const ProcessResult&, const ProcessResult&) = default;
};

std::ostream& operator<<(std::ostream& out, const ProcessResult& result);

}  // namespace lark

#pragma once
#include <cstdint>
#include <ostream>
#include <string>

namespace lark {

// One event of a streamed subprocess: a line of standard output or standard error (without its
// line feed and without one trailing carriage return), or the exit, which is the last event of
// every stream that ends normally. (stdout/stderr are C macros, hence stdOut/stdErr.)
struct ProcessEvent {
  enum class Kind { stdOut, stdErr, exited };

  Kind kind = Kind::exited;
  std::string line;         // stdOut, stdErr
  std::int32_t status = 0;  // exited: the termination status

  static ProcessEvent stdOut(std::string line) { return {Kind::stdOut, std::move(line), 0}; }
  static ProcessEvent stdErr(std::string line) { return {Kind::stdErr, std::move(line), 0}; }
  static ProcessEvent exited(std::int32_t status) { return {Kind::exited, {}, status}; }

  friend bool operator==(const ProcessEvent&, const ProcessEvent&) = default;
};

std::ostream& operator<<(std::ostream& out, const ProcessEvent& event);

}  // namespace lark

#pragma once
#include <cstdint>
#include <string>

#include "LarkspireServer/Host/ProcessEvent.hpp"

namespace lark {

// What a streamed subprocess hands over at once: the complete lines that one read of a pipe gave,
// or the exit. The lines are those of ProcessEvent (decoded, without one trailing carriage return),
// each followed by a line feed, so `text` is also exactly what a log of them holds, and
// tw::forEachLine gives the lines back. For consumers of fast output: one value, one copy of the
// bytes and one log write per read instead of per line.
struct ProcessOutput {
  ProcessEvent::Kind kind = ProcessEvent::Kind::exited;
  std::string text;         // stdOut, stdErr: one or more lines, each ended by a line feed
  std::int32_t status = 0;  // exited: the termination status

  friend bool operator==(const ProcessOutput&, const ProcessOutput&) = default;
};

}  // namespace lark

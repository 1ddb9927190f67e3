/*
 * Prints an event as its kind with the field that kind uses, for example exited(0).
 */
#include "LarkspireServer/Host/ProcessEvent.hpp"

namespace lark {

std::ostream& operator<<(std::ostream& out, const ProcessEvent& event) {
  switch (event.kind) {
    case ProcessEvent::Kind::stdOut: return out << "stdOut(\"" << event.line << "\")";
    case ProcessEvent::Kind::stdErr: return out << "stdErr(\"" << event.line << "\")";
    case ProcessEvent::Kind::exited: return out << "exited(" << event.status << ")";
  }
  // Reached only for a value outside the enumerators.
  return out;
}

}  // namespace lark

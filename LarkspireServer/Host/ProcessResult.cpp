/*
 * Prints a result on one line of fields; line feeds inside the texts are not escaped.
 */
#include "LarkspireServer/Host/ProcessResult.hpp"

namespace lark {

std::ostream& operator<<(std::ostream& out, const ProcessResult& result) {
  return out << "ProcessResult(exitCode: " << result.exitCode << ", stdOut: \"" << result.stdOut << "\", stdErr: \""
             << result.stdErr << "\")";
}

}  // namespace lark

/*
 * Renders a command as one line of text, passing the executable and then the arguments through the
 * same quoting helper.
 */
#include "LarkspireServer/Host/Command.hpp"

namespace lark {

namespace {
// An empty part adds nothing, not even quotes.
void appendPart(std::string& out, const std::string& part) {
  if (part.find(' ') != std::string::npos) {
    out += '\'';
    out += part;
    out += '\'';
  } else {
    out += part;
  }
}
}  // namespace

std::string Command::description() const {
  std::string out;
  appendPart(out, executable.string());
  for (const auto& a : arguments) {
    out += ' ';
    appendPart(out, a);
  }
  return out;
}

}  // namespace lark

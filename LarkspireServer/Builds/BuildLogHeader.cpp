/*
 * Builds the opening lines of a build log from a job, its project and a given time. Labels are
 * padded to a common width, and free text passes through value, which keeps each entry on one
 * line.
 */
#include "LarkspireServer/Builds/BuildLogHeader.hpp"

#include "TidewellKit/Support/Iso8601.hpp"

namespace lark {

namespace {

std::string padded(std::string label) {
  // Values start after 15 characters: "Build ID:" has 9 and gets 6 spaces. A longer label would be
  // left as it is.
  if (label.size() < 15) label.append(15 - label.size(), ' ');
  return label;
}

}  // namespace

std::string BuildLogHeader::value(std::string_view text) {
  static const std::string replacement = "\uFFFD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Unsigned, because plain char may be signed, and the bytes of multi-byte characters would
    // then compare below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += replacement;
      ++i;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += replacement;  // C1 controls, NEL among them
      i += 2;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += replacement;  // U+2028 LINE SEPARATOR, U+2029 PARAGRAPH SEPARATOR
      i += 3;
    } else {
      out += text[i];
      ++i;
    }
  }
  return out;
}

std::vector<std::string> BuildLogHeader::lines(const BuildJob& job, const Project& project, tw::Date now) {
  const auto& r = job.request;
  std::string device = r.deviceName ? value(*r.deviceName) : std::string("\u2013");
  device += " ";
  if (r.deviceUDID) device += "(" + value(*r.deviceUDID) + ")";
  // The ID, time and deploy mode are formatted from typed values and skip value(). The empty last
  // entry sets the header off from what follows.
  return {
      "Larkspire log",
      padded("Build ID:") + job.id.string(),
      padded("Started:") + tw::iso8601::formatWholeSeconds(now),
      padded("Origin:") + value(r.origin.displayText()),
      padded("Project:") + value(project.displayName) + " (" + value(project.path) + ")",
      padded("Scheme:") + value(r.scheme),
      padded("Configuration:") + value(r.configuration),
      padded("Deploy mode:") + std::string(tw::rawValue(r.deployMode)),
      padded("Device:") + device,
      "",
  };
}

}  // namespace lark

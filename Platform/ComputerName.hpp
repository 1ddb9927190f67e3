#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The name users gave this computer, as shown to devices and in messages about them: the pretty
// host name (PRETTY_HOSTNAME of /etc/machine-info, else the one systemd-hostnamed reports), else
// the kernel's host name (gethostname). Read anew on every call; never fails (an empty text only
// when even gethostname gives nothing).
std::string computerName();

// The parts, for tests and for callers that already hold a file.
// PRETTY_HOSTNAME of a machine-info text (shell-style KEY=VALUE lines, the value optionally in
// single or double quotes, backslash escapes inside double quotes); nothing when absent or empty.
std::optional<std::string> prettyHostnameFromMachineInfo(std::string_view text);
// The same, read from a file (default /etc/machine-info).
std::optional<std::string> prettyHostnameFromFile(const std::filesystem::path& file = "/etc/machine-info");
// The PrettyHostname property of org.freedesktop.hostname1 on the system bus; nothing when there
// is no bus, no hostnamed or an empty name.
std::optional<std::string> prettyHostnameFromHostnamed();
// gethostname(), or an empty text.
std::string kernelHostname();

}  // namespace platform

#pragma once
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The machine's stable identity, the stand-in for the Mac's platform UUID: the content of
// /etc/machine-id, else /var/lib/dbus/machine-id, without its trailing line feed. Nothing when
// neither can be read or both are empty.
std::optional<std::string> machineID(const std::vector<std::string>& candidates = {"/etc/machine-id",
                                                                                   "/var/lib/dbus/machine-id"});

}  // namespace platform

#pragma once
#include <optional>
#include <string>

namespace lark {

class UserDefaults;

// The stable identifier of this computer in its iCloud records: the first 16 bytes of
// SHA-256("Tidewell host " + platform UUID) as upper-case UUID text. On Linux the platform UUID is
// the machine id (/etc/machine-id, else /var/lib/dbus/machine-id, without the trailing line feed);
// without one, the "FallbackHostID" setting stands in. Computed once per process.
const std::string& hostID();

std::string makeHostID(const std::optional<std::string>& platformUUID, UserDefaults& defaults);

// The stored fallback identifier, made and stored on first need.
std::string fallbackHostID(UserDefaults& defaults);

}  // namespace lark

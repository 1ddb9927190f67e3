/*
 * Finds the computer's display name by trying sources in order until one gives a name: the
 * machine-info file, the hostname service on the system bus, then the kernel. The first two return
 * nothing for an empty name, which lets the search go on. File text is parsed line by line, with
 * blanks trimmed before the shell-style quoting is removed.
 */
#include "Platform/ComputerName.hpp"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <climits>

#include "Platform/FileSystem.hpp"

namespace platform {

namespace {

std::string_view trimmed(std::string_view s) {
  // The carriage return is included so that lines ending in CRLF parse like others.
  const auto blank = " \t\r";
  auto b = s.find_first_not_of(blank);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(blank);
  return s.substr(b, e - b + 1);
}

// One shell-style value: quotes removed, escapes inside double quotes and outside quotes applied.
std::string unquoted(std::string_view v) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (quote == '\'') {
      if (c == '\'')
        quote = 0;
      else
        out += c;
    } else if (c == '\\' && i + 1 < v.size()) {
      // Takes the next character literally, so "Lab \"A\"" gives Lab "A". Inside single quotes the
      // branch above keeps backslashes as they are, and a lone backslash at the end of the value
      // is kept as well.
      out += v[++i];
    } else if (quote == '"') {
      if (c == '"')
        quote = 0;
      else
        out += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> prettyHostnameFromMachineInfo(std::string_view text) {
  std::optional<std::string> found;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (!line.starts_with(key)) continue;
    found = unquoted(trimmed(line.substr(key.size())));  // the last assignment wins, as in a shell
  }
  // The check comes after the loop, so an empty last assignment also cancels a name set earlier in
  // the text.
  if (found && found->empty()) return std::nullopt;
  return found;
}

std::optional<std::string> prettyHostnameFromFile(const std::filesystem::path& file) {
  auto text = readFile(file);
  if (!text) return std::nullopt;
  return prettyHostnameFromMachineInfo(*text);
}

std::optional<std::string> prettyHostnameFromHostnamed() {
  // Without a system bus (containers, minimal systems) the connection fails at once.
  if (::access("/run/dbus/system_bus_socket", F_OK) != 0 && !::getenv("DBUS_SYSTEM_BUS_ADDRESS")) return std::nullopt;
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return std::nullopt;
  char* value = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_get_property_string(bus, "org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                                     "org.freedesktop.hostname1", "PrettyHostname", &error, &value);
  // The error and the connection are released before the result is checked, so the failure path
  // frees them too.
  sd_bus_error_free(&error);
  sd_bus_unref(bus);
  if (r < 0 || !value) return std::nullopt;
  // The string returned by sd-bus belongs to the caller, so it is copied before being freed.
  std::string name(value);
  ::free(value);
  if (name.empty()) return std::nullopt;
  return name;
}

std::string kernelHostname() {
  // The zero-filled buffer is one byte longer than the size passed below, so the text is
  // terminated even if the call fills all the bytes it is given.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return buffer;
}

std::string computerName() {
  if (auto name = prettyHostnameFromFile()) return *name;
  if (auto name = prettyHostnameFromHostnamed()) return *name;
  return kernelHostname();
}

}  // namespace platform

/*
 * Turns starting at login on and off by writing or deleting one desktop entry, and tells whether
 * it is on by reading that file back. Reading and writing both take the path from entryFile, so
 * they agree on one location. To enable, setEnabled builds the whole entry text anew, with
 * execLine packing the command into a single Exec value.
 */
#include "Platform/LoginItem.hpp"

#include <stdexcept>

#include "Platform/FileSystem.hpp"

namespace platform {

LoginItem::LoginItem(Options options) : options_(std::move(options)) {}

std::filesystem::path LoginItem::entryFile() const {
  std::filesystem::path folder =
      options_.autostartFolder.empty() ? configHome() / "autostart" : options_.autostartFolder;
  return folder / (options_.id + ".desktop");
}

bool LoginItem::isEnabled() const {
  auto text = readFile(entryFile());
  if (!text) return false;
  std::size_t start = 0;
  // When the text ends in a line feed, start reaches size(), which find and substr both accept;
  // the empty last line then leaves the loop through npos.
  while (start <= text->size()) {
    std::size_t end = text->find('\n', start);
    std::string line = text->substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

std::string LoginItem::execLine(const std::vector<std::string>& command) {
  if (command.empty()) throw std::runtime_error("No program to start at login.");
  std::string line;
  for (const std::string& arg : command) {
    if (arg.find_first_of("\n\r") != std::string::npos || arg.find('\0') != std::string::npos) {
      throw std::runtime_error("The program's path cannot be written into an autostart entry.");
    }
    bool quote = arg.empty() || arg.find_first_of(" \t\"'\\><~|&;$*?#()`=%") != std::string::npos;
    std::string word;
    for (char c : arg) {
      // A percent sign begins a field code in an Exec value, so a literal one is doubled: 50%
      // becomes 50%%.
      if (c == '%') {
        word += "%%";
      } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
        word += '\\';
        word += c;
      } else {
        word += c;
      }
    }
    if (!line.empty()) line += ' ';
    line += quote ? "\"" + word + "\"" : word;
  }
  // The entry's own string escaping comes on top of the quoting.
  std::string escaped;
  // The argument a$b leaves the loop above as "a\$b", and this pass doubles the backslash, giving
  // "a\\$b". A reader undoes the two layers in the opposite order.
  for (char c : line) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

void LoginItem::setEnabled(bool enabled) {
  std::filesystem::path file = entryFile();
  if (!enabled) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) throw std::runtime_error("The autostart entry " + file.string() + " cannot be removed: " + ec.message());
    return;
  }
  std::vector<std::string> command = options_.command;
  if (command.empty()) {
    std::error_code ec;
    // The link is read rather than a program name searched for, so the entry gets the full path of
    // the running executable.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("The running program's path cannot be read: " + ec.message());
    command.push_back(self.string());
  }
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + options_.name + "\nExec=" + execLine(command) +
                      "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  try {
    std::filesystem::create_directories(file.parent_path());
    writeFileAtomically(file, entry, 0644);
  } catch (const std::exception& e) {
    throw std::runtime_error("The autostart entry " + file.string() + " cannot be written: " + e.what());
  }
}

}  // namespace platform

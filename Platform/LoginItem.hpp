#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// Starting the application at login, as an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<id>.desktop). The entry is the only state: isEnabled reads it
// anew on every call. Any thread; not synchronised with other writers of the same file.
class LoginItem {
 public:
  struct Options {
    std::string id = "app.larkspire.LarkspireServer";  // the file's name without ".desktop"
    std::string name = "Larkspire";
    std::vector<std::string> command;       // the program and its arguments; empty: this program
    std::filesystem::path autostartFolder;  // empty: $XDG_CONFIG_HOME/autostart
  };

  explicit LoginItem(Options options);

  std::filesystem::path entryFile() const;
  // True when the entry exists and is not hidden or switched off.
  bool isEnabled() const;
  // Writes (atomically) or removes the entry. Throws std::runtime_error with a user-facing text
  // when the file cannot be written or removed, or the command cannot be written into an entry.
  void setEnabled(bool enabled);

  // The Exec value for the command: arguments quoted where needed, as desktop entries require.
  static std::string execLine(const std::vector<std::string>& command);

 private:
  Options options_;
};

}  // namespace platform

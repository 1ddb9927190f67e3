#pragma once
#include <filesystem>
#include <string>

namespace platform {

// The user's file manager and default applications. Paths and addresses are handed over as
// arguments (D-Bus or argv), never through a shell. Any thread; the D-Bus call waits at most
// `busTimeout`.
class FileManager {
 public:
  struct Options {
    bool useSessionBus = true;        // org.freedesktop.FileManager1 first
    std::string opener = "xdg-open";  // looked up on PATH
    int busTimeoutMilliseconds = 5000;
  };

  FileManager() : FileManager(Options{}) {}
  explicit FileManager(Options options) : options_(std::move(options)) {}

  // Shows the item selected in the file manager (FileManager1.ShowItems); without one on the
  // session bus, opens its parent folder. False when neither could be started.
  bool showItem(const std::filesystem::path& path) const;
  // Opens an address or file with the desktop's default application. False when the opener
  // cannot be started.
  bool open(const std::string& target) const;

  // "file://" and the path with every byte outside the unreserved set and "/" percent-encoded.
  static std::string fileURI(const std::filesystem::path& path);

 private:
  bool showItemsOnBus(const std::string& uri) const;
  Options options_;
};

}  // namespace platform

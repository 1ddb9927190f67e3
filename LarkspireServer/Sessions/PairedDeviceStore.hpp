#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "LarkspireServer/Host/JSONFile.hpp"
#include "LarkspireServer/Host/StoragePaths.hpp"
#include "LarkspireServer/Sessions/PairedDevice.hpp"
#include "TidewellKit/Protocol/SessionPayloads.hpp"
#include "TidewellKit/Support/Observable.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace lark {

class BuildJob;

// The devices that may talk to this Mac through the relay, kept in paired-devices.json in stored
// order. Lives on the main loop: every call is made there and returns at once; each saving
// operation rewrites the whole file synchronously. Nothing here throws: a failed write is logged by
// the state file and the list in memory keeps the change.
//
// Entries are matched by their derived id; the first match is the one changed. The store does not
// keep ids unique itself; `add` does for the entries that arrive through it.
class PairedDeviceStore {
 public:
  struct Options {
    std::filesystem::path file = pairedDevicesFileURL();
    std::function<tw::Date()> now = [] { return std::chrono::system_clock::now(); };
  };

  // An empty list; the file is not read until load().
  PairedDeviceStore();
  explicit PairedDeviceStore(Options options);
  PairedDeviceStore(const PairedDeviceStore&) = delete;
  PairedDeviceStore& operator=(const PairedDeviceStore&) = delete;

  // Observed. Assigning an equal list notifies no one; the in-place changes below always notify.
  tw::Observable<std::vector<PairedDevice>> devices;

  // Reads the file into `devices` and never writes it. A missing or unreadable file gives an empty
  // list; a file that is no JSON array is logged and set aside. Entries are read one by one: an
  // entry that does not decode is logged and skipped, the others are kept, and the original file
  // is set aside before the next save so that no save erases what could not be read.
  void load();

  // The first entry with this id.
  std::optional<PairedDevice> device(const std::string& id) const;

  // Applies an accepted hello to the first entry with this id and saves; nothing without one.
  void touch(const std::string& id, const tw::Hello& hello);
  // Sets the name of the matched Mac-known device and saves; nothing without an entry.
  void setDeviceName(const std::string& id, const std::string& deviceName);
  // Notes the job's request creation time as the entry's last build and saves; nothing without an entry.
  void noteBuild(const std::string& id, const BuildJob& job);
  // Replaces every entry with the device's id by the device, at the end; saves.
  void add(PairedDevice device);
  // Removes every entry with this id; saves, also when none matched.
  void remove(const std::string& id);

  const JSONFile<std::vector<PairedDevice>>& file() const { return file_; }

 private:
  // The index of the first entry with this id.
  std::optional<std::size_t> indexOf(const std::string& id) const;
  void save();

  JSONFile<std::vector<PairedDevice>> file_;
  std::function<tw::Date()> now_;
  // Set when load() skipped entries: the file still holds them, so it goes aside before a save.
  bool setAsideBeforeSave_ = false;
};

}  // namespace lark

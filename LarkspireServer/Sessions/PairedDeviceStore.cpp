/*
 * Holds the paired devices in memory and hands the whole list to save() after a change. load()
 * fills the list from the state file; the update calls look an entry up by its derived id, change
 * it in place and save, or do nothing when the id is unknown. setAsideBeforeSave_ ties loading to
 * saving: load() raises it when an entry did not decode, and save() then moves the old file aside
 * before writing.
 */
#include "LarkspireServer/Sessions/PairedDeviceStore.hpp"

#include <algorithm>

#include "LarkspireServer/Builds/BuildJob.hpp"
#include "LarkspireServer/Host/Logger.hpp"
#include "Platform/FileSystem.hpp"

namespace lark {

PairedDeviceStore::PairedDeviceStore() : PairedDeviceStore(Options{}) {}

PairedDeviceStore::PairedDeviceStore(Options options) : file_{std::move(options.file)}, now_(std::move(options.now)) {
  // An empty clock falls back to the system clock, so touch() can call now_ without a check.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

void PairedDeviceStore::load() {
  // Reset before the early returns below, which would otherwise keep the flag of an earlier load.
  setAsideBeforeSave_ = false;
  auto text = detail::readStateFile(file_.url);
  if (!text) {
    devices.set({});
    return;
  }
  auto decoder = makeStorageDecoder();
  tw::json::Json document;
  try {
    document = tw::json::JSONDecoder::parse(*text);
    if (!document.is_array())
      throw tw::json::DecodingError(
          tw::json::DecodingError::Kind::typeMismatch,
          std::string("Expected an array but found ") + tw::json::typeName(document) + " instead.");
  } catch (const std::exception& e) {
    // Nothing of it can be read: the house rule for a damaged state file.
    detail::rejectStateFile(file_.url, e);
    devices.set({});
    return;
  }
  // One entry that does not decode must not cost every pairing: keep the others, and keep the
  // file as it is until the next save sets it aside.
  std::vector<PairedDevice> loaded;
  auto name = file_.url.filename().string();
  // With three entries of which the second fails, the list gets the first and third, and the log
  // says entry 2.
  for (std::size_t i = 0; i < document.size(); ++i) {
    try {
      loaded.push_back(decoder.decodeJson<PairedDevice>(document[i]));
    } catch (const std::exception& e) {
      Logger::app().error("Could not decode {}: entry {}: {}", name, i + 1, e.what());
      setAsideBeforeSave_ = true;
    }
  }
  devices.set(std::move(loaded));
}

// Derives each entry's id during the scan. The index holds only until the list changes, so callers
// use it at once.
std::optional<std::size_t> PairedDeviceStore::indexOf(const std::string& id) const {
  const auto& list = *devices;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].id() == id) return i;
  return std::nullopt;
}

std::optional<PairedDevice> PairedDeviceStore::device(const std::string& id) const {
  if (auto i = indexOf(id)) return (*devices)[*i];
  return std::nullopt;
}

void PairedDeviceStore::touch(const std::string& id, const tw::Hello& hello) {
  auto i = indexOf(id);
  if (!i) return;
  auto now = now_();
  devices.modify([&](std::vector<PairedDevice>& list) {
    auto& d = list[*i];
    d.name = hello.deviceName ? *hello.deviceName : hello.model;
    d.model = hello.model;
    d.installationID = hello.installationID;
    d.lastHello = now;
    // A hello without a token leaves the stored one in place.
    if (hello.notificationToken) d.notificationToken = hello.notificationToken;
  });
  save();
}

void PairedDeviceStore::setDeviceName(const std::string& id, const std::string& deviceName) {
  auto i = indexOf(id);
  if (!i) return;
  devices.modify([&](std::vector<PairedDevice>& list) { list[*i].deviceName = deviceName; });
  save();
}

void PairedDeviceStore::noteBuild(const std::string& id, const BuildJob& job) {
  auto i = indexOf(id);
  if (!i) return;
  devices.modify([&](std::vector<PairedDevice>& list) { list[*i].lastBuildAt = job.request.createdAt; });
  save();
}

void PairedDeviceStore::add(PairedDevice device) {
  // Taken before the move below empties the device. An entry with the same id is replaced as a
  // whole, and the new one goes to the end.
  auto id = device.id();
  auto list = *devices;
  std::erase_if(list, [&](const PairedDevice& d) { return d.id() == id; });
  list.push_back(std::move(device));
  devices.set(std::move(list));
  save();
}

void PairedDeviceStore::remove(const std::string& id) {
  auto list = *devices;
  std::erase_if(list, [&](const PairedDevice& d) { return d.id() == id; });
  devices.set(std::move(list));
  save();
}

void PairedDeviceStore::save() {
  if (setAsideBeforeSave_) {
    // The file still holds the entries load() could not read; keep them beside it.
    auto name = file_.url.filename().string();
    if (auto aside = platform::setAside(file_.url)) {
      Logger::app().warn("Kept the damaged {} as {}", name, aside->filename().string());
      // Cleared only once the file has moved, so later saves do not set aside the good file
      // written below.
      setAsideBeforeSave_ = false;
    } else if (!std::filesystem::exists(file_.url)) {
      // The file is already gone, so nothing is left to preserve.
      setAsideBeforeSave_ = false;
    } else {
      // Writing now would erase them; the list stays in memory until the file can go aside.
      Logger::app().error("Could not set the damaged {} aside", name);
      return;
    }
  }
  file_.save(*devices);
}

}  // namespace lark

/*
 * Holds the settings as one JSON object in memory, read from the file once at construction.
 * Getters answer from that object under mutex_; a change updates it and rewrites the whole file
 * before the mutex is released, so writes from several threads follow the order of their changes.
 */
#include "LarkspireServer/Host/UserDefaults.hpp"

#include "LarkspireServer/Host/JSONFile.hpp"
#include "LarkspireServer/Host/StoragePaths.hpp"
#include "Platform/FileSystem.hpp"

namespace lark {

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
  auto text = detail::readStateFile(file_);
  if (!text) return;
  try {
    auto j = tw::json::JSONDecoder::parse(*text);
    if (!j.is_object())
      throw tw::json::DecodingError(tw::json::DecodingError::Kind::typeMismatch, "The settings are not a JSON object.");
    // Assigned only once the text has proved to be an object; on an error values_ keeps the empty
    // object it was initialised with.
    values_ = std::move(j);
  } catch (const std::exception& e) {
    detail::rejectStateFile(file_, e);
  }
}

std::filesystem::path UserDefaults::standardLocation() {
  return platform::configHome() / "LarkspireServer" / "defaults.json";
}

UserDefaults& UserDefaults::standard() {
  static UserDefaults defaults(standardLocation());
  return defaults;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Takes no lock itself: optionalBoolean locks mutex_, which is not recursive.
bool UserDefaults::boolean(const std::string& key) const { return optionalBoolean(key).value_or(false); }

std::optional<bool> UserDefaults::optionalBoolean(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

void UserDefaults::set(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  values_[key] = value;
  persistLocked();
}

void UserDefaults::set(const std::string& key, bool value) {
  std::lock_guard lock(mutex_);
  values_[key] = value;
  persistLocked();
}

void UserDefaults::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Removing an absent key leaves the file unwritten.
  if (values_.erase(key)) persistLocked();
}

// The caller must hold mutex_, since values_ is read here.
void UserDefaults::persistLocked() {
  ensureDirectory(file_.parent_path());
  detail::writeStateFile(file_, makeStorageEncoder().write(values_));
}

}  // namespace lark

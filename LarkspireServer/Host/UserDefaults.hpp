#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "TidewellKit/Support/Json.hpp"

namespace lark {

// The user's settings: one JSON object in $XDG_CONFIG_HOME/LarkspireServer/defaults.json.
// A missing file reads as empty; a damaged one is logged, set aside and read as empty.
// Every change is written at once. Safe to use from any thread.
class UserDefaults {
 public:
  explicit UserDefaults(std::filesystem::path file);

  // The process's settings, at the standard location.
  static UserDefaults& standard();
  static std::filesystem::path standardLocation();

  std::optional<std::string> string(const std::string& key) const;
  // False when absent or not a Boolean.
  bool boolean(const std::string& key) const;
  std::optional<bool> optionalBoolean(const std::string& key) const;

  void set(const std::string& key, const std::string& value);
  void set(const std::string& key, bool value);
  void remove(const std::string& key);

  const std::filesystem::path& file() const { return file_; }

 private:
  void persistLocked();

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  tw::json::Json values_ = tw::json::Json::object();
};

// The keys the application uses.
namespace defaults_key {
inline constexpr const char* keepMacAwake = "KeepMacAwake";
inline constexpr const char* installUpdatesAutomatically = "InstallUpdatesAutomatically";
inline constexpr const char* relayURL = "RelayURL";
inline constexpr const char* fallbackHostID = "FallbackHostID";
// The folder of the local cloud database's containers (else the default under the data folder).
inline constexpr const char* cloudDatabaseFolder = "CloudDatabaseFolder";
}  // namespace defaults_key

}  // namespace lark

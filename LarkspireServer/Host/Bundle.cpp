/*
 * Finds the application folder around the running program and reads the text values of its
 * Info.plist with libplist. Bundle::main ties the steps together: it resolves the executable's
 * path, lets bundleContaining check the folder layout and open parse the plist, and falls back to
 * the build settings when one of these steps yields nothing. The result is built once and shared
 * by later callers.
 */
#include "LarkspireServer/Host/Bundle.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <system_error>

#include "BuildConfig.hpp"
#include "Platform/FileSystem.hpp"

namespace lark {

namespace fs = std::filesystem;

namespace {

// The keys the program reads, from the build settings that cmake/Info.plist.in writes into an
// installed bundle's Info.plist.
InfoDictionary buildSettingsInfo() {
  return InfoDictionary{
      {"CFBundleIdentifier", std::string(build_config::vendorPrefix) + ".LarkspireServer"},
      {"CFBundleShortVersionString", std::string(build_config::shortVersion)},
      {"CFBundleVersion", std::string(build_config::buildNumber)},
      {"TWRelayURL", std::string(build_config::relayURL)},
      {"TWCloudKitContainerID", std::string(build_config::cloudKitContainerID)},
      {"TWTeamID", std::string(build_config::teamID)},
      {"TWUpdateURL", std::string(build_config::updateURL)},
  };
}

}  // namespace

Bundle::Bundle(std::optional<fs::path> url, InfoDictionary info) : url_(std::move(url)), info_(std::move(info)) {}

std::optional<Bundle> Bundle::open(const fs::path& url) {
  auto data = platform::readFile(url / "Contents" / "Info.plist");
  if (!data || data->empty()) return std::nullopt;
  plist_t raw = nullptr;
  plist_from_memory(data->data(), static_cast<std::uint32_t>(data->size()), &raw);
  // Owns the parsed tree from here on, so it is freed on every return, including the early one for
  // a root that is no dictionary.
  std::unique_ptr<void, void (*)(void*)> root(raw, [](void* p) {
    if (p) plist_free(static_cast<plist_t>(p));
  });
  if (!raw || plist_get_node_type(raw) != PLIST_DICT) return std::nullopt;

  InfoDictionary info;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(raw, &it);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(raw, it, &key, &value);
    // libplist signals the end of the dictionary with a null key.
    if (!key) break;
    // Numbers, booleans, dates and nested containers are skipped, so looking up such a key later
    // finds nothing.
    if (value && plist_get_node_type(value) == PLIST_STRING) {
      char* text = nullptr;
      plist_get_string_val(value, &text);
      if (text) info.emplace(key, text);
      free(text);
    }
    // Key, text and iterator are heap memory handed over by libplist; the map holds its own
    // copies.
    free(key);
  }
  free(it);
  return Bundle(url, std::move(info));
}

std::optional<fs::path> Bundle::bundleContaining(const fs::path& executable) {
  auto bin = executable.parent_path();
  auto contents = bin.parent_path();
  // For /opt/A.app/Contents/bin/tool the parents are named bin and Contents, and the result is
  // /opt/A.app.
  if (bin.filename() != "bin" || contents.filename() != "Contents") return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(contents / "Info.plist", ec)) return std::nullopt;
  return contents.parent_path();
}

const Bundle& Bundle::main() {
  // A function-local static is initialized exactly once, even when several threads make the first
  // call together.
  static const Bundle bundle = [] {
    std::error_code ec;
    auto executable = fs::read_symlink("/proc/self/exe", ec);
    if (!ec)
      if (auto url = bundleContaining(executable))
        if (auto opened = open(*url)) return *opened;
    return Bundle(std::nullopt, buildSettingsInfo());
  }();
  return bundle;
}

std::optional<std::string> Bundle::string(const std::string& key) const {
  auto it = info_.find(key);
  if (it == info_.end()) return std::nullopt;
  return it->second;
}

std::string Bundle::shortVersion() const { return string("CFBundleShortVersionString").value_or("0"); }

std::optional<fs::path> Bundle::executableURL() const {
  auto name = string("CFBundleExecutable");
  // A name with a slash could lead out of Contents/bin, so it gives nothing.
  if (!url_ || !name || name->empty() || name->find('/') != std::string::npos) return std::nullopt;
  return *url_ / "Contents" / "bin" / *name;
}

std::string appVersionString(const std::optional<InfoDictionary>& info) {
  auto value = [&](const char* key) -> std::string {
    if (!info) return "?";
    auto it = info->find(key);
    return it == info->end() ? "?" : it->second;
  };
  return value("CFBundleShortVersionString") + " (" + value("CFBundleVersion") + ")";
}

std::string appVersionString() { return appVersionString(Bundle::main().info()); }

}  // namespace lark

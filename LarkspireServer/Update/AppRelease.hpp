#pragma once
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "LarkspireServer/Update/UpdateManifest.hpp"

namespace lark {

// A release the updater may offer: a manifest whose addresses were resolved and checked. A plain
// value; equal when all six fields are (URLs compared as their texts).
struct AppRelease {
  std::string version;
  std::optional<std::string> build;
  boost::urls::url downloadURL;        // absolute; https, or file when the manifest itself was a file
  boost::urls::url manualDownloadURL;  // the disk image when the manifest gives a usable one, else downloadURL
  std::optional<std::string> sha256;   // lower case
  std::optional<std::string> notes;    // trimmed; absent when empty

  // Resolves the manifest's addresses against its own URL. Fails with UpdateError::invalidManifest
  // when `url` does not form an absolute https URL (or a file URL, for a manifest read from a file).
  static AppRelease create(const UpdateManifest& manifest, boost::urls::url_view relativeTo);

  // "<version> (<build>)", or the version alone.
  std::string versionText() const;

  // Newer than the running copy: a higher version, or the same version with a higher build
  // (absent builds count as "0").
  bool isNewer(std::string_view runningShortVersion, const std::optional<std::string>& runningBuild) const;

  // The address offered for a download by hand: only an https one is offered.
  std::optional<boost::urls::url> manualDownloadLink() const;

  // Whether the running system is at least `minimumVersion` (its first three parts). The system's
  // version is VERSION_ID of /etc/os-release; a system that names none counts as supported.
  static bool supportsThisSystem(std::string_view minimumVersion);
  static bool supportsThisSystem(std::string_view minimumVersion, const std::optional<std::string>& systemVersion);
  // VERSION_ID of an os-release file, unquoted; nothing when the file or the key is absent.
  static std::optional<std::string> systemVersion(const std::filesystem::path& osRelease);
  static std::optional<std::string> systemVersion();

  friend bool operator==(const AppRelease& a, const AppRelease& b);
};

}  // namespace lark

/*
 * Turns a decoded update manifest into a release the updater can offer, and answers whether that
 * release is newer than the running copy and fits this system. create() resolves the manifest's
 * addresses against the manifest's own one and throws when the main download may not be used. The
 * system check takes its version from the os-release files, read afresh at each call, and compares
 * it part by part.
 */
#include "LarkspireServer/Update/AppRelease.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "LarkspireServer/Update/UpdateError.hpp"
#include "LarkspireServer/Update/VersionNumber.hpp"
#include "Platform/FileSystem.hpp"
#include "TidewellKit/Support/UrlPort.hpp"

namespace lark {

namespace urls = boost::urls;

namespace {

// The reference resolved against the base, or nothing when the text does not form a URL (a port
// that is not a number from 1 to 65535 included).
std::optional<urls::url> resolve(std::string_view text, urls::url_view base) {
  // A relative text takes the base's folder: with a manifest at /updates/manifest.json, "app.zip"
  // becomes /updates/app.zip. An absolute text brings its own scheme, so create() still has to
  // check the result.
  auto reference = urls::parse_uri_reference(text);
  if (!reference) return std::nullopt;
  urls::url out;
  if (!urls::resolve(base, *reference, out) || !tw::hasUsablePort(out)) return std::nullopt;
  return out;
}

bool isFileURL(urls::url_view url) { return url.scheme() == "file"; }

bool isHttpsURL(urls::url_view url) { return url.scheme() == "https" && url.has_authority() && !url.host().empty(); }

std::string trimmed(std::string_view text) {
  // White space and line breaks, ASCII and the common Unicode ones (NBSP, line/paragraph separators).
  static constexpr std::string_view asciiSpace = " \t\n\r\v\f";
  // Gives the byte length of the white space starting at i, or with fromEnd of the one whose last
  // byte is at i; 0 means none. With a NBSP in bytes 4 and 5, the backward look at i = 5 compares
  // from byte 4 and returns 2.
  auto isSpaceAt = [&](std::size_t i, bool fromEnd) -> std::size_t {
    if (asciiSpace.find(text[i]) != std::string_view::npos) return 1;
    for (std::string_view wide : {"\u00A0", "\u2028", "\u2029", "\u0085", "\u3000", "\u200B"}) {
      if (!fromEnd && text.substr(i).starts_with(wide)) return wide.size();
      if (fromEnd && i + 1 >= wide.size() && text.substr(i + 1 - wide.size(), wide.size()) == wide) return wide.size();
    }
    return 0;
  };
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    auto n = isSpaceAt(begin, false);
    if (!n) break;
    begin += n;
  }
  while (end > begin) {
    auto n = isSpaceAt(end - 1, true);
    if (!n) break;
    end -= n;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string lowercased(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

AppRelease AppRelease::create(const UpdateManifest& manifest, urls::url_view relativeTo) {
  auto notHttps = [&] {
    return UpdateError::invalidManifest("The download address " + manifest.url + " is not an https URL.");
  };
  auto download = resolve(manifest.url, relativeTo);
  if (!download) throw notHttps();
  // A manifest fetched over the network may only lead to https; file addresses are for a
  // manifest that was itself read from a file.
  bool accepted = isHttpsURL(*download) || (isFileURL(*download) && isFileURL(relativeTo));
  if (!accepted) throw notHttps();

  AppRelease release;
  release.version = manifest.version;
  release.build = manifest.build;
  release.downloadURL = *download;
  // Stays in place when the manifest has no dmg or one that does not resolve. The dmg's scheme is
  // not checked here; manualDownloadLink() holds back an address that is not https.
  release.manualDownloadURL = *download;
  if (manifest.dmg)
    if (auto dmg = resolve(*manifest.dmg, relativeTo)) release.manualDownloadURL = *dmg;
  if (manifest.sha256) release.sha256 = lowercased(*manifest.sha256);
  if (manifest.notes) {
    auto notes = trimmed(*manifest.notes);
    if (!notes.empty()) release.notes = std::move(notes);
  }
  return release;
}

std::string AppRelease::versionText() const { return build ? version + " (" + *build + ")" : version; }

bool AppRelease::isNewer(std::string_view runningShortVersion, const std::optional<std::string>& runningBuild) const {
  switch (VersionNumber::compare(version, runningShortVersion)) {
    case VersionNumber::Order::descending: return true;
    case VersionNumber::Order::ascending: return false;
    case VersionNumber::Order::same: break;
  }
  // Equal builds, or none on both sides, give false, so a manifest naming the running release
  // offers nothing.
  return VersionNumber::compare(build.value_or("0"), runningBuild.value_or("0")) == VersionNumber::Order::descending;
}

std::optional<urls::url> AppRelease::manualDownloadLink() const {
  if (!isHttpsURL(manualDownloadURL)) return std::nullopt;
  return manualDownloadURL;
}

bool AppRelease::supportsThisSystem(std::string_view minimumVersion) {
  return supportsThisSystem(minimumVersion, systemVersion());
}

bool AppRelease::supportsThisSystem(std::string_view minimumVersion, const std::optional<std::string>& system) {
  if (!system) return true;
  auto required = VersionNumber::parts(minimumVersion);
  auto running = VersionNumber::parts(*system);
  // Three parts on both sides keep the loop in range: a required {22} becomes {22, 0, 0}, so a
  // running {22, 4, 0} passes at the second part.
  required.resize(3, 0);
  running.resize(3, 0);
  for (std::size_t i = 0; i < 3; ++i) {
    if (running[i] > required[i]) return true;
    if (running[i] < required[i]) return false;
  }
  return true;
}

std::optional<std::string> AppRelease::systemVersion(const std::filesystem::path& osRelease) {
  auto text = platform::readFile(osRelease);
  if (!text) return std::nullopt;
  std::size_t start = 0;
  while (start < text->size()) {
    auto end = text->find('\n', start);
    std::string_view line(text->data() + start, (end == std::string::npos ? text->size() : end) - start);
    start = end == std::string::npos ? text->size() : end + 1;
    // The first such line decides, even with an empty value. The key and its equals sign take 11
    // characters, so VERSION_ID="24.04" leaves the quoted value, then 24.04.
    if (!line.starts_with("VERSION_ID=")) continue;
    auto value = line.substr(11);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> AppRelease::systemVersion() {
  // Also reached when the first file exists but names no version.
  if (auto v = systemVersion("/etc/os-release")) return v;
  return systemVersion("/usr/lib/os-release");
}

// AppUpdater::check() uses this to tell a changed finding from a repeated one; a field left out
// here would let an old installation error block a changed release.
bool operator==(const AppRelease& a, const AppRelease& b) {
  return a.version == b.version && a.build == b.build && a.downloadURL.buffer() == b.downloadURL.buffer() &&
         a.manualDownloadURL.buffer() == b.manualDownloadURL.buffer() && a.sha256 == b.sha256 && a.notes == b.notes;
}

}  // namespace lark

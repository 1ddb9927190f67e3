// The update manifest (latest.json) as the updater downloads it, and the release made from it.
#include <boost/url/parse.hpp>
#include <cstdlib>

#include "LarkspireServer/Update/AppRelease.hpp"
#include "LarkspireServer/Update/UpdateManifest.hpp"
#include "fuzz/FuzzInput.hpp"

namespace {

// The two kinds of address a manifest is fetched from: the vendor's server and a local file.
const boost::urls::url& manifestURL(bool fromFile) {
  static const boost::urls::url https(
      boost::urls::parse_uri("https://updates.example.com/larkspire/latest.json").value());
  static const boost::urls::url file(boost::urls::parse_uri("file:///srv/updates/latest.json").value());
  return fromFile ? file : https;
}

void release(const lark::UpdateManifest& manifest, bool fromFile) {
  try {
    auto release = lark::AppRelease::create(manifest, manifestURL(fromFile));
    (void)release.versionText();
    (void)release.manualDownloadLink();
    (void)release.isNewer("1.0", "1");
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lark::UpdateManifest manifest;
  try {
    manifest = lark::UpdateManifest::decode(fuzz::text(data, size));
  } catch (const std::exception&) {
    return 0;
  }
  // What is read is written back with the same keys and reads back equal.
  if (!(lark::UpdateManifest::decode(manifest.encode()) == manifest)) std::abort();
  release(manifest, false);
  release(manifest, true);
  if (manifest.minimumSystemVersion) (void)lark::AppRelease::supportsThisSystem(*manifest.minimumSystemVersion, "12");
  return 0;
}

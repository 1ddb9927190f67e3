#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TidewellKit/Support/Types.hpp"

namespace lark {

struct Project;

// Finds the icon of the app a project builds: in a built .app bundle, or in the asset catalogs
// around the project's sources. Stateless; reads files synchronously, so call it off the main loop.
// Nothing here fails: whatever is missing, unreadable or malformed yields nothing.
// Folder walks never follow symbolic links, and icon files must be regular files, so a link in
// a project folder cannot make us read outside it.
namespace AppIconLocator {

// The longer side of every thumbnail, in pixels.
inline constexpr std::uint32_t thumbnailMaxPixelSize = 180;
// How many folder levels below each root the source search lists.
inline constexpr int sourceSearchMaxDepth = 6;

struct ImageCandidate {
  std::filesystem::path file;
  double score = 0;
  bool preferred = false;
  friend bool operator==(const ImageCandidate&, const ImageCandidate&) = default;
};

// The icon of a built .app bundle, as a PNG thumbnail.
std::optional<tw::Bytes> iconPNGOfBuiltApp(const std::filesystem::path& app);
// The icon found in the asset catalogs around a project (and a workspace's member projects).
std::optional<tw::Bytes> iconPNGInSourcesOf(const Project& project);

// A PNG of the image, its longer side at most 180 pixels; never enlarged.
std::optional<tw::Bytes> pngThumbnail(const std::filesystem::path& image);
// The widest of the images (ties keep the earlier); unreadable files count as width 0.
std::optional<std::filesystem::path> widestImage(const std::vector<std::filesystem::path>& images);

// Depth-first walk that appends every .appiconset folder it finds to `into`.
void collectAppIconSets(const std::filesystem::path& folder, int depth, int maxDepth,
                        std::vector<std::filesystem::path>& into);
std::optional<std::filesystem::path> bestImage(const std::filesystem::path& appIconSet);
std::optional<ImageCandidate> imageCandidate(const nlohmann::json& entry, const std::filesystem::path& appIconSet);

const std::set<std::string>& skippedFolderNames();

}  // namespace AppIconLocator
}  // namespace lark

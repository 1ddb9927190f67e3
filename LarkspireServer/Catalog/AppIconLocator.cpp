/*
 * Finds an app's icon and returns it as a PNG thumbnail, from either a built app or a project's
 * sources. For a built app, the icon names in Info.plist select PNG files in the bundle and the
 * widest one is used. For sources, the folders around the project are walked for .appiconset
 * folders, and the image entries in each set's Contents.json are scored to pick one file. Both
 * paths end in pngThumbnail. Missing or malformed input gives an empty result rather than an
 * error, and the source search then moves on to the next set.
 */
#include "LarkspireServer/Catalog/AppIconLocator.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "LarkspireServer/Catalog/PngImage.hpp"
#include "LarkspireServer/Catalog/Project.hpp"
#include "LarkspireServer/Catalog/ProjectInspector.hpp"
#include "Platform/FileSystem.hpp"
#include "TidewellKit/Support/Json.hpp"

namespace lark::AppIconLocator {

namespace fs = std::filesystem;

namespace {

// A regular file, not a link to one: icon files are read only where they really lie.
bool isRegularFile(const fs::path& path) {
  // symlink_status looks at the entry itself instead of following it. On an error the type is not
  // regular, so an unreadable path counts as no icon.
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

std::string lowercased(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // non-ASCII bytes are where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// A decimal number in the whole of the text, or nothing.
std::optional<double> parseNumber(std::string_view text) {
  // std::from_chars accepts a minus but no plus, so the plus is removed by hand. The second check
  // refuses "+-5", which would otherwise be read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Stopping before the end means trailing text, so "60pt" is refused rather than read as 60.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Frees the whole tree from its root. Nodes fetched from a dictionary or array belong to that tree
// and must not be freed or used after it.
struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

std::optional<std::string> plistString(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  // The pointer refers to memory inside the node, so the text is copied out and outlives the tree.
  const char* text = plist_get_string_ptr(node, &length);
  if (!text) return std::nullopt;
  return std::string(text, length);
}

// The strings of an array node, or nothing when it is not an array of strings only.
std::optional<std::vector<std::string>> plistStrings(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_ARRAY) return std::nullopt;
  std::vector<std::string> out;
  for (uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i) {
    auto s = plistString(plist_array_get_item(node, i));
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

std::vector<std::string> iconPrefixes(plist_t info) {
  std::vector<std::string> prefixes;
  for (const char* key : {"CFBundleIcons", "CFBundleIcons~ipad"}) {
    plist_t icons = plist_dict_get_item(info, key);
    if (!icons || plist_get_node_type(icons) != PLIST_DICT) continue;
    plist_t primary = plist_dict_get_item(icons, "CFBundlePrimaryIcon");
    if (!primary || plist_get_node_type(primary) != PLIST_DICT) continue;
    if (auto files = plistStrings(plist_dict_get_item(primary, "CFBundleIconFiles")))
      prefixes.insert(prefixes.end(), files->begin(), files->end());
    if (auto name = plistString(plist_dict_get_item(primary, "CFBundleIconName"))) prefixes.push_back(*name);
  }
  if (auto files = plistStrings(plist_dict_get_item(info, "CFBundleIconFiles")))
    prefixes.insert(prefixes.end(), files->begin(), files->end());
  return prefixes;
}

fs::path standardizedFolder(const fs::path& folder) { return standardizedFileURL(folder); }

}  // namespace

// Used both to keep the walk out of these folders and to reject workspace members lying directly
// in one. Names are compared exactly, including case.
const std::set<std::string>& skippedFolderNames() {
  static const std::set<std::string> names{"Pods",         "Carthage", "DerivedData", "build",         ".build",
                                           "node_modules", ".git",     ".swiftpm",    "SourcePackages"};
  return names;
}

std::optional<tw::Bytes> iconPNGOfBuiltApp(const fs::path& app) {
  auto data = platform::readFile(app / "Info.plist");
  // plist_from_memory takes a 32-bit length, so a larger file would be cut short by the cast
  // below.
  if (!data || data->empty() || data->size() > UINT32_MAX) return std::nullopt;
  plist_t raw = nullptr;
  plist_from_memory(data->data(), uint32_t(data->size()), &raw);
  // Owns the tree from here on, so every return below frees it. If parsing failed, raw is still
  // null and nothing is freed.
  PlistPtr info(raw);
  if (!raw || plist_get_node_type(raw) != PLIST_DICT) return std::nullopt;
  const auto prefixes = iconPrefixes(raw);

  std::vector<fs::path> matches;
  std::error_code ec;
  // A failure to open or advance the listing ends the loop without throwing, and the matches found
  // so far are still used.
  for (fs::directory_iterator it(app, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (lowercased(path.extension().string()) != ".png") continue;
    const auto name = path.filename().string();
    bool named = std::any_of(prefixes.begin(), prefixes.end(),
                             [&](const std::string& prefix) { return name.starts_with(prefix); });
    if (named && isRegularFile(path)) matches.push_back(path);
  }
  auto widest = widestImage(matches);
  if (!widest) return std::nullopt;
  return pngThumbnail(*widest);
}

// The project's own folder is searched first, then those of a workspace's members, so sets found
// near the project come earlier in the list.
std::optional<tw::Bytes> iconPNGInSourcesOf(const Project& project) {
  std::vector<fs::path> roots;
  auto addRoot = [&](const fs::path& bundle) {
    // The path names the project or workspace bundle itself, while the sources lie beside it,
    // hence the parent. Standardizing comes before the comparison so that two spellings of one
    // folder are searched once.
    auto root = standardizedFolder(fs::path(bundle).parent_path());
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
  };
  addRoot(project.path);
  if (project.kind == ProjectKind::workspace)
    for (const auto& member : ProjectInspector::workspaceMemberProjects(project.path)) {
      // A dependency checkout (Pods/Pods.xcodeproj) is no place for the app's icon: the walk
      // never enters such folders, so it does not start in one either.
      if (member.filename() == "Pods.xcodeproj" ||
          skippedFolderNames().count(standardizedFolder(member.parent_path()).filename().string()))
        continue;
      addRoot(member);
    }

  std::vector<fs::path> sets;
  for (const auto& root : roots) collectAppIconSets(root, 0, sourceSearchMaxDepth, sets);
  // Sets named AppIcon go first, and the stable partition keeps the search order within both
  // groups. Beta.appiconset followed by AppIcon.appiconset is therefore tried the other way round.
  std::stable_partition(sets.begin(), sets.end(), [](const fs::path& set) { return set.stem() == "AppIcon"; });

  // The first set that yields a thumbnail wins. One with no usable image, or with an image that
  // does not decode, only passes the turn to the next.
  for (const auto& set : sets) {
    auto image = bestImage(set);
    if (!image) continue;
    if (auto png = pngThumbnail(*image)) return png;
  }
  return std::nullopt;
}

std::optional<tw::Bytes> pngThumbnail(const fs::path& image) {
  auto decoded = PngImage::decode(image);
  if (!decoded) return std::nullopt;
  return decoded->scaledToFit(thumbnailMaxPixelSize).encode();
}

std::optional<fs::path> widestImage(const std::vector<fs::path>& images) {
  if (images.empty()) return std::nullopt;
  auto width = [](const fs::path& file) -> std::uint32_t {
    auto size = PngImage::readSize(file);
    // An unreadable size counts as width 0, so such a file is returned only if no other has a
    // positive width.
    return size ? size->width : 0;
  };
  std::size_t best = 0;
  std::uint32_t bestWidth = width(images[0]);
  for (std::size_t i = 1; i < images.size(); ++i) {
    auto w = width(images[i]);
    // Strictly greater, so the earlier file wins a tie: widths 0, 120, 180, 180 select the third.
    if (w > bestWidth) {
      best = i;
      bestWidth = w;
    }
  }
  return images[best];
}

// Appends to the list, so several roots can share one. The root has depth 0 and folders at
// maxDepth are still listed: with a maximum of 2, a set in root/a/b is found and one in root/a/b/c
// is not.
void collectAppIconSets(const fs::path& folder, int depth, int maxDepth, std::vector<fs::path>& into) {
  if (depth > maxDepth) return;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    const auto name = path.filename().string();
    if (name.starts_with(".")) continue;
    // A separate error code, because the loop ends when ec is set; an entry whose status cannot be
    // read is merely skipped.
    std::error_code statusError;
    auto status = it->symlink_status(statusError);
    // Links to folders are not followed, so a link back to a parent cannot make the walk go round
    // in circles.
    if (statusError || status.type() != fs::file_type::directory) continue;
    const auto extension = path.extension().string();
    if (extension == ".appiconset") {
      into.push_back(path);
    } else if (skippedFolderNames().count(name) || extension == ".xcodeproj" || extension == ".xcworkspace") {
      continue;
    } else {
      collectAppIconSets(path, depth + 1, maxDepth, into);
    }
  }
}

std::optional<fs::path> bestImage(const fs::path& appIconSet) {
  auto text = platform::readFile(appIconSet / "Contents.json");
  if (!text) return std::nullopt;
  auto document = tw::json::parseOrDiscarded(*text);
  if (!document.is_object()) return std::nullopt;
  auto images = document.find("images");
  if (images == document.end() || !images->is_array()) return std::nullopt;
  // One entry that is not an object discredits the whole list, and the set yields no image.
  if (!std::all_of(images->begin(), images->end(), [](const nlohmann::json& e) { return e.is_object(); }))
    return std::nullopt;

  std::vector<ImageCandidate> candidates;
  for (const auto& entry : *images)
    if (auto candidate = imageCandidate(entry, appIconSet)) candidates.push_back(std::move(*candidate));
  // Preference outranks score. A "mac" entry of 512x512 at 2x scores 1024, yet loses to an
  // "iphone" entry of 60x60 at 3x with 180. Only when no candidate is preferred do all of them
  // compete.
  const bool anyPreferred =
      std::any_of(candidates.begin(), candidates.end(), [](const ImageCandidate& c) { return c.preferred; });
  const ImageCandidate* chosen = nullptr;
  for (const auto& c : candidates) {
    if (anyPreferred && !c.preferred) continue;
    // On equal scores the entry listed first stays. The pointer remains valid because the vector
    // no longer changes.
    if (!chosen || c.score > chosen->score) chosen = &c;
  }
  if (!chosen) return std::nullopt;
  return chosen->file;
}

std::optional<ImageCandidate> imageCandidate(const nlohmann::json& entry, const fs::path& appIconSet) {
  if (!entry.is_object()) return std::nullopt;
  auto filename = stringMember(entry, "filename");
  if (!filename) return std::nullopt;
  // A name that could lead out of the icon set is not ours to read.
  if (filename->empty() || filename->find('/') != std::string::npos || filename->find("..") != std::string::npos)
    return std::nullopt;
  // Entries with this key are variants such as dark or tinted icons; the plain icon is wanted, so
  // the key's presence alone rules them out.
  if (entry.contains("appearances")) return std::nullopt;
  auto file = appIconSet / *filename;
  if (!isRegularFile(file)) return std::nullopt;

  double size = 0;
  if (auto text = stringMember(entry, "size")) {
    // Takes the first number of the pair: "83.5x83.5" gives 83.5. Any leading "x" is skipped first
    // so that the piece before the next "x" is not empty. A missing or unreadable size stays 0,
    // which leaves the entry eligible with the lowest usual score.
    std::string_view rest = *text;
    while (!rest.empty() && rest.front() == 'x') rest.remove_prefix(1);
    auto first = rest.substr(0, rest.find('x'));
    if (auto value = parseNumber(first)) size = *value;
  }
  double scale = 1;
  // The check for empty text keeps size() - 1 from wrapping around. "3x" gives 3, while a bare "x"
  // leaves nothing to parse and keeps the factor 1.
  if (auto text = stringMember(entry, "scale"); text && !text->empty()) {
    // The last character is the "x" of "2x"; what is left is the factor.
    if (auto value = parseNumber(std::string_view(*text).substr(0, text->size() - 1))) scale = *value;
  }
  // An entry without a platform counts as iOS, but one without an idiom is not preferred, since
  // the empty string is not in the set below.
  const auto platform = stringMember(entry, "platform").value_or("ios");
  const auto idiom = stringMember(entry, "idiom").value_or("");
  static const std::set<std::string> preferredIdioms{"universal", "iphone", "ipad", "ios-marketing"};
  return ImageCandidate{
      .file = file,
      .score = size * scale,
      .preferred = platform == "ios" && preferredIdioms.count(idiom) > 0,
  };
}

}  // namespace lark::AppIconLocator

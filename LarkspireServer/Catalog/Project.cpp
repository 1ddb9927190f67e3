/*
 * Derives xcodebuild arguments, the device-facing summary and the icon name from a stored project,
 * and works out bundle kinds and normalised paths from path text.
 */
#include "LarkspireServer/Catalog/Project.hpp"

#include <algorithm>

namespace lark {

std::vector<std::string> Project::xcodebuildArguments() const {
  return {kind == ProjectKind::workspace ? "-workspace" : "-project", path};
}

ProjectInfo Project::info() const {
  return ProjectInfo{
      .id = id,
      .name = displayName,
      .kind = kind,
      .schemes = schemes,
      .configurations = configurations,
      .iconHash = iconHash,
  };
}

std::string Project::iconFileName() const { return id.string() + ".png"; }

std::optional<ProjectKind> projectKind(const std::filesystem::path& fileURL) {
  // A path with a trailing slash has no file name and hence no extension, so "App.xcodeproj/"
  // gives no kind unless it is standardized first.
  auto extension = fileURL.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  if (extension == ".xcodeproj") return ProjectKind::project;
  if (extension == ".xcworkspace") return ProjectKind::workspace;
  return std::nullopt;
}

std::filesystem::path standardizedFileURL(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  // This works on the text alone: symbolic links are not resolved and the path need not exist.
  auto normal = absolute.lexically_normal();
  // "a/b/" normalizes to "a/b/" (an empty last element); the bundle is "a/b".
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace lark

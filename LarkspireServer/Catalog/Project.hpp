#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TidewellKit/Models/ProjectInfo.hpp"
#include "TidewellKit/Support/Hash.hpp"
#include "TidewellKit/Support/Json.hpp"
#include "TidewellKit/Support/Types.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace lark {

using tw::ProjectInfo;
using tw::ProjectKind;

// A project or workspace the user added on this machine: where its bundle lies, what the last
// `xcodebuild -list` found, and the hash of the icon we keep for it. A plain value.
struct Project {
  tw::Uuid id;
  std::string path;  // absolute and standardized
  std::string displayName;
  ProjectKind kind = ProjectKind::project;
  std::vector<std::string> schemes;
  std::vector<std::string> configurations;
  std::optional<tw::Date> lastRefreshed;
  std::optional<std::string> lastError;
  std::optional<std::string> iconHash;  // lowercase hex SHA-256 of the stored icon PNG

  // "-workspace" or "-project", then the path.
  std::vector<std::string> xcodebuildArguments() const;
  // What devices see of the project.
  ProjectInfo info() const;
  // The icon file's name in the icons folder: the id's canonical text + ".png".
  std::string iconFileName() const;

  friend bool operator==(const Project&, const Project&) = default;
};

// The kind of a bundle from its file name's extension (any letter case); the file is not touched.
std::optional<ProjectKind> projectKind(const std::filesystem::path& fileURL);

// An absolute path with "." and ".." removed and no trailing separator.
std::filesystem::path standardizedFileURL(const std::filesystem::path& path);

}  // namespace lark

template <>
struct tw::json::Record<lark::Project> {
  using P = lark::Project;
  static constexpr auto fields = std::make_tuple(
      field("id", &P::id), field("path", &P::path), field("displayName", &P::displayName), field("kind", &P::kind),
      field("schemes", &P::schemes), field("configurations", &P::configurations),
      field("lastRefreshed", &P::lastRefreshed), field("lastError", &P::lastError), field("iconHash", &P::iconHash));
};

// Hashes all nine fields, as equality compares them.
TW_STD_HASH(lark::Project)

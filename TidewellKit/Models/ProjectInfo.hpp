#pragma once
#include <optional>
#include <string>
#include <vector>

#include "TidewellKit/Models/LenientStringEnum.hpp"
#include "TidewellKit/Support/Hash.hpp"
#include "TidewellKit/Support/Json.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace tw {

// Strict: a string other than exactly "project" or "workspace" fails to decode.
enum class ProjectKind { project, workspace };

template <>
struct EnumTraits<ProjectKind> {
  static constexpr std::array<std::string_view, 2> names{"project", "workspace"};
};

// A project as devices see it.
struct ProjectInfo {
  Uuid id;
  std::string name;
  ProjectKind kind = ProjectKind::project;
  std::vector<std::string> schemes;
  std::vector<std::string> configurations;
  std::optional<std::string> iconHash;  // lowercase hex SHA-256 of the icon PNG

  bool operator==(const ProjectInfo&) const = default;
};

}  // namespace tw

template <>
struct tw::json::Record<tw::ProjectInfo> {
  using T = tw::ProjectInfo;
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("kind", &T::kind), field("schemes", &T::schemes),
      field("configurations", &T::configurations), field("iconHash", &T::iconHash));
};

TW_STD_HASH(tw::ProjectInfo)

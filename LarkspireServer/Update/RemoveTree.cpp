/*
 * Deletes a tree depth first, adding up the entries removed at each level; a failed removal is not
 * counted and the rest still goes on.
 */
#include "LarkspireServer/Update/RemoveTree.hpp"

#include <system_error>
#include <vector>

namespace lark {

namespace fs = std::filesystem;

std::uintmax_t removeTree(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec) return 0;
  std::uintmax_t removed = 0;
  if (fs::is_directory(status)) {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    // Collected first, so that nothing is deleted from the folder while it is being iterated.
    std::vector<fs::path> children;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    for (const auto& child : children) removed += removeTree(child);
  }
  if (fs::remove(path, ec)) ++removed;
  return removed;
}

}  // namespace lark

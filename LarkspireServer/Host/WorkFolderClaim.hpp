#pragma once
#include <cstddef>
#include <filesystem>

namespace lark {

// A running copy's hold on its scratch folder, which copies on other data folders may share: a
// shared lock on the folder itself, for the life of the process.
//
// Taking it first tries for the folder alone. When no other copy holds it, what earlier runs left
// there is removed before the shared hold begins: the work directories of builds (named by the
// build id in upper case) and devicectl's output files ("devicectl-<id>.json"), recognised by
// exactly the names they are made with; anything else stays. Take it before anything of this run
// writes into the folder.
//
// Threads: take() blocks briefly (while another copy clears the folder). Failures: a lock that
// cannot be taken is logged; the copy then runs without the hold and removes nothing.
class WorkFolderClaim {
 public:
  static WorkFolderClaim take(const std::filesystem::path& folder);

  WorkFolderClaim(WorkFolderClaim&& other) noexcept;
  WorkFolderClaim& operator=(WorkFolderClaim&&) = delete;
  ~WorkFolderClaim();

  // Whether the shared hold is in place.
  bool held() const { return fd_ >= 0; }
  // How many leftovers were removed when it was taken.
  std::size_t removed() const { return removed_; }

 private:
  WorkFolderClaim(int fd, std::size_t removed) : fd_(fd), removed_(removed) {}
  int fd_ = -1;
  std::size_t removed_ = 0;
};

}  // namespace lark

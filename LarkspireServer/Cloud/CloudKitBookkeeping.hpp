#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LarkspireServer/Host/JSONFile.hpp"
#include "TidewellKit/Support/Runtime.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace lark {

// What this Mac uploaded to iCloud and when, across restarts, in cloudkit-state.json; and the
// record names left from the former iCloud communication, which are deleted once.
//
// Threads: every operation runs on the bookkeeping's own strand; each is atomic with respect to
// the others (the file is written synchronously within it).
// Failures: none. A missing or undecodable file is an empty state (JSONFile logs the latter and
// sets it aside before any save, so no note is lost without a trace); a failed write is logged
// and the state stays in memory until the next change writes it.
class CloudKitBookkeeping : public std::enable_shared_from_this<CloudKitBookkeeping> {
 public:
  // The file's content. Absent legacy maps are left out of the file; empty ones are written as {}.
  struct State {
    std::map<std::string, tw::Date> artifacts;  // record name -> when it was noted
    std::optional<std::map<std::string, std::string>> requestProjects;
    std::optional<std::map<std::string, tw::Date>> finishedRequests;
    std::optional<std::map<std::string, std::string>> uploadedIcons;
    friend bool operator==(const State&, const State&) = default;
  };

  // Loads the file (cloudkit-state.json in Application Support unless a test names another).
  static std::shared_ptr<CloudKitBookkeeping> create(tw::Executor background, std::filesystem::path file = {});

  const std::filesystem::path& fileURL() const { return file_.url; }

  // Notes `name` at `date` unless it has a note already (then nothing is written).
  tw::Task<void> recordArtifact(std::string name, tw::Date date);
  // Sets the note of `name` to `date`, noted or not; always writes.
  tw::Task<void> touchArtifact(std::string name, tw::Date date);
  // Names noted strictly before `cutoff`, in name order.
  tw::Task<std::vector<std::string>> artifactNames(tw::Date olderThan);
  // Removes the notes and the request projects no remaining note refers to; writes only on change.
  tw::Task<void> forgetArtifacts(std::vector<std::string> names);
  // The former records' names: "host-", "presence-", icons, finished requests, their notices.
  tw::Task<std::vector<std::string>> legacyRecordNames(std::string hostID);
  // Drops finishedRequests and uploadedIcons; always writes.
  tw::Task<void> clearLegacyRecords();

  // A copy of the state, for tests and diagnostics.
  tw::Task<State> snapshot();

 private:
  CloudKitBookkeeping(tw::Executor background, std::filesystem::path file);
  template <class F>
  auto onStrand(F body) -> tw::Task<decltype(body())>;
  void persist();

  JSONFile<State> file_;
  State state_;  // on strand_
  tw::Strand strand_;
};

// The request identifier of an artifact record name ("artifact-<id>-<kind>" -> upper-case <id>).
std::optional<std::string> artifactRequestID(const std::string& recordName);

}  // namespace lark

/*
 * Keeps dated notes of uploaded records in memory and in a JSON file, so that uploads can be found
 * and removed after a restart. The constructor loads the file once; from then on an operation
 * wraps its work in a body and gives it to onStrand, which runs it on the object's strand, where
 * state_ is read and changed. A body that changes state_ also saves the whole state before it
 * ends. The legacy maps supply record names until clearLegacyRecords drops them, so that call
 * belongs after the deletion of those records.
 */
#include "LarkspireServer/Cloud/CloudKitBookkeeping.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "LarkspireServer/Host/StoragePaths.hpp"
#include "TidewellKit/Support/Async.hpp"

// The strings are the keys in the file: renaming one would lose what existing files hold under the
// old key. The mapping has to stand ahead of the constructor and persist, which load and save
// through it.
template <>
struct tw::json::Record<lark::CloudKitBookkeeping::State> {
  using S = lark::CloudKitBookkeeping::State;
  static constexpr auto fields =
      std::make_tuple(field("artifacts", &S::artifacts), field("requestProjects", &S::requestProjects),
                      field("finishedRequests", &S::finishedRequests), field("uploadedIcons", &S::uploadedIcons));
};

namespace lark {

namespace asio = boost::asio;

std::optional<std::string> artifactRequestID(const std::string& recordName) {
  static constexpr std::string_view prefix = "artifact-";
  if (!recordName.starts_with(prefix)) return std::nullopt;
  // Searching from the end keeps dashes inside the identifier: "artifact-ab-12-ipa" has its last
  // dash at 14, so the 5 characters from 9 on give "ab-12", returned as "AB-12". In "artifact-ipa"
  // the last dash is at 8, inside the prefix of 9, and the answer is nothing.
  const auto dash = recordName.rfind('-');
  // The last "-" must stand after the prefix with at least one character between them.
  if (dash == std::string::npos || dash <= prefix.size()) return std::nullopt;
  std::string id = recordName.substr(prefix.size(), dash - prefix.size());
  // The unsigned char parameter matters: std::toupper is undefined for negative values, which a
  // plain char can hold.
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return id;
}

std::shared_ptr<CloudKitBookkeeping> CloudKitBookkeeping::create(tw::Executor background, std::filesystem::path file) {
  return std::shared_ptr<CloudKitBookkeeping>(new CloudKitBookkeeping(std::move(background), std::move(file)));
}

CloudKitBookkeeping::CloudKitBookkeeping(tw::Executor background, std::filesystem::path file)
    : file_{file.empty() ? cloudKitStateFileURL() : std::move(file)}, strand_(asio::make_strand(background)) {
  // A missing, unreadable or undecodable file is an empty state; JSONFile logs the last and sets
  // the file aside, so the next save cannot overwrite the notes it held.
  if (auto loaded = file_.load()) state_ = std::move(*loaded);
}

template <class F>
auto CloudKitBookkeeping::onStrand(F body) -> tw::Task<decltype(body())> {
  using R = decltype(body());
  // The bodies capture a bare `this`; self inside hop keeps the object alive until the body has
  // run.
  auto self = shared_from_this();
  // Nothing in a body suspends, so each operation is atomic with respect to the others.
  auto hop = [self, body = std::move(body)]() mutable -> tw::Task<R> { co_return body(); };
  co_return co_await tw::runOn(strand_, std::move(hop));
}

// Called from bodies on the strand, because it reads state_ and the writes must follow the order
// of the changes.
void CloudKitBookkeeping::persist() {
  // A failed write is logged by JSONFile; the state stays in memory for the next save.
  file_.save(state_);
}

tw::Task<void> CloudKitBookkeeping::recordArtifact(std::string name, tw::Date date) {
  auto body = [this, name = std::move(name), date] {
    if (state_.artifacts.contains(name)) return;
    state_.artifacts.emplace(name, date);
    persist();
  };
  auto task = onStrand(std::move(body));
  co_await std::move(task);
}

tw::Task<void> CloudKitBookkeeping::touchArtifact(std::string name, tw::Date date) {
  auto body = [this, name = std::move(name), date] {
    state_.artifacts.insert_or_assign(name, date);
    persist();
  };
  auto task = onStrand(std::move(body));
  co_await std::move(task);
}

tw::Task<std::vector<std::string>> CloudKitBookkeeping::artifactNames(tw::Date olderThan) {
  auto body = [this, olderThan] {
    std::vector<std::string> names;
    for (const auto& [name, noted] : state_.artifacts)
      if (noted < olderThan) names.push_back(name);
    return names;
  };
  auto task = onStrand(std::move(body));
  co_return co_await std::move(task);
}

tw::Task<void> CloudKitBookkeeping::forgetArtifacts(std::vector<std::string> names) {
  auto body = [this, names = std::move(names)] {
    bool changed = false;
    // erase stands left of || so that it runs for each name; the other way round, the first hit
    // would skip the remaining erasures.
    for (const auto& name : names) changed = state_.artifacts.erase(name) > 0 || changed;
    // Several records can belong to one request, and its project goes with the last of them:
    // forgetting "artifact-a1-ipa" while "artifact-a1-manifest" is still noted leaves A1 in
    // remaining, so the project stays. This has to follow the erasures above, or the forgotten
    // names would count as remaining.
    if (state_.requestProjects) {
      std::set<std::string> forgotten, remaining;
      for (const auto& name : names)
        if (auto id = artifactRequestID(name)) forgotten.insert(*id);
      for (const auto& [name, noted] : state_.artifacts)
        if (auto id = artifactRequestID(name)) remaining.insert(*id);
      for (const auto& id : forgotten)
        if (!remaining.contains(id)) changed = state_.requestProjects->erase(id) > 0 || changed;
    }
    if (changed) persist();
  };
  auto task = onStrand(std::move(body));
  co_await std::move(task);
}

tw::Task<std::vector<std::string>> CloudKitBookkeeping::legacyRecordNames(std::string hostID) {
  auto body = [this, hostID = std::move(hostID)] {
    std::vector<std::string> names;
    // An absent map differs from an empty one: if either map is present, even as {}, the host and
    // presence names are returned. With both absent there is nothing left to delete.
    if (!state_.finishedRequests && !state_.uploadedIcons) return names;
    names.push_back("host-" + hostID);
    names.push_back("presence-" + hostID);
    if (state_.uploadedIcons)
      for (const auto& [key, value] : *state_.uploadedIcons) names.push_back("icon-" + hostID + "-" + key);
    if (state_.finishedRequests) {
      for (const auto& [key, date] : *state_.finishedRequests) names.push_back(key);
      for (const auto& [key, date] : *state_.finishedRequests) names.push_back("notice-" + key);
    }
    return names;
  };
  auto task = onStrand(std::move(body));
  co_return co_await std::move(task);
}

tw::Task<void> CloudKitBookkeeping::clearLegacyRecords() {
  auto body = [this] {
    // Reset rather than emptied, since legacyRecordNames takes absent maps as the sign that the
    // purge is done. requestProjects stays, because forgetArtifacts still trims it.
    state_.finishedRequests.reset();
    state_.uploadedIcons.reset();
    persist();
  };
  auto task = onStrand(std::move(body));
  co_await std::move(task);
}

tw::Task<CloudKitBookkeeping::State> CloudKitBookkeeping::snapshot() {
  auto body = [this] { return state_; };
  auto task = onStrand(std::move(body));
  co_return co_await std::move(task);
}

}  // namespace lark

/*
 * Keeps the last known status of each build request in a map keyed by request ID and mirrors it to
 * a JSON file. Construction loads the file, repairs unfinished entries and writes it back.
 * Afterwards record adds an entry, update follows its progress and finish stores the outcome. The
 * latter two look it up by buildID, so that must equal the request ID.
 */
#include "LarkspireServer/Builds/BuildHistoryStore.hpp"

#include <algorithm>

#include "LarkspireServer/Host/StoragePaths.hpp"

namespace lark {

using tw::BuildPhase;

BuildHistoryStore::BuildHistoryStore() : BuildHistoryStore(Options{}) {}

BuildHistoryStore::BuildHistoryStore(Options options)
    : file_{options.file.empty() ? buildHistoryFileURL() : options.file},
      now_(options.now ? std::move(options.now) : [] { return std::chrono::system_clock::now(); }),
      monotonicNow_(options.monotonicNow ? std::move(options.monotonicNow) : [] { return MonotonicClock::now(); }),
      statusSaveInterval_(options.statusSaveInterval) {
  // Both calls use the clocks set in the initialiser list. Saving at once makes the repairs
  // durable, so another restart finds these builds already failed.
  load();
  save();
}

void BuildHistoryStore::load() {
  // Entries whose ID does not parse are dropped, and the constructor's save then removes them from
  // the file. Of two entries with one ID, the later wins.
  for (auto& summary : file_.load().value_or(std::vector<tw::BuildSummary>{})) {
    auto id = tw::Uuid::parse(summary.submission.requestID);
    if (!id) continue;
    summaries_.insert_or_assign(*id, std::move(summary));
  }
  const auto now = now_();
  for (auto& [id, summary] : summaries_) {
    auto& status = summary.status;
    if (tw::isTerminal(status.phase)) continue;
    // Read before the phase is overwritten, because the error tells where the build stopped: one
    // interrupted in signing ends as failed with an error in the signing phase.
    const auto interrupted = status.phase;
    status.phase = BuildPhase::failed;
    status.progress = std::nullopt;
    status.detail = "The Mac app was restarted during the build.";
    status.error = tw::BuildError(interrupted, tw::BuildErrorCode::internalError,
                                  "The Mac app was restarted during the build. Please try again.");
    status.finishedAt = now;
  }
}

std::optional<tw::BuildSummary> BuildHistoryStore::summary(const tw::Uuid& requestID) const {
  auto it = summaries_.find(requestID);
  if (it == summaries_.end()) return std::nullopt;
  return it->second;
}

void BuildHistoryStore::save() {
  lastSave_ = monotonicNow_();
  std::vector<tw::BuildSummary> list;
  list.reserve(summaries_.size());
  for (const auto& [id, summary] : summaries_) list.push_back(summary);
  sortSummariesNewestFirst(list);
  file_.save(list);
}

void BuildHistoryStore::record(const tw::BuildRequestSubmission& submission, const tw::BuildStatus& status) {
  auto id = tw::Uuid::parse(submission.requestID);
  if (!id) return;
  // Runs before the insert, so the new entry cannot be dropped by its own record call. Unfinished
  // requests stay.
  std::erase_if(summaries_, [&](const auto& entry) {
    const auto& s = entry.second;
    return s.submission.projectID == submission.projectID && s.submission.installationID == submission.installationID &&
           tw::isTerminal(s.status.phase);
  });
  tw::BuildRequestStatus fresh;
  fresh.phase = status.phase;
  fresh.progress = status.progress;
  fresh.detail = status.detail;
  fresh.queuePosition = status.queuePosition;
  fresh.deployMode = status.deployMode;
  summaries_.insert_or_assign(*id, tw::BuildSummary{submission, std::move(fresh)});
  save();
}

void BuildHistoryStore::update(const tw::BuildStatus& status) {
  auto it = summaries_.find(status.buildID);
  if (it == summaries_.end()) return;
  auto& stored = it->second.status;
  if (tw::isTerminal(stored.phase)) return;
  stored.phase = status.phase;
  stored.progress = status.progress;
  stored.detail = status.detail;
  stored.queuePosition = status.queuePosition;
  stored.deployMode = status.deployMode;
  // With the default 10 seconds, a save at 100 s leaves an update at 105 s in memory and lets one
  // at 111 s write. No timer runs, so a held-back status waits for the next save.
  if (monotonicNow_() - lastSave_ > statusSaveInterval_) save();
}

bool BuildHistoryStore::finish(const tw::BuildResult& result, Save when) {
  auto it = summaries_.find(result.buildID);
  if (it == summaries_.end()) return false;
  auto& stored = it->second.status;
  stored.phase = result.phase;
  stored.progress = result.success ? std::optional<double>(1.0) : std::nullopt;
  stored.detail = detailText(result);
  stored.queuePosition = std::nullopt;
  stored.deployMode = result.deployMode;
  stored.error = result.error;
  stored.notes = result.notes;
  stored.app = result.app;
  stored.finishedAt = result.finishedAt;
  // With byCaller the result exists only in memory until the caller runs save().
  if (when == Save::now) save();
  return true;
}

// The phase is checked before the error, so a cancelled build reads "Cancelled" even when it
// carries an error.
std::string BuildHistoryStore::detailText(const tw::BuildResult& result) {
  switch (result.phase) {
    case BuildPhase::cancelled: return "Cancelled";
    case BuildPhase::succeeded: return result.deployMode == tw::DeployMode::remote ? "Ready to install" : "Installed";
    default: return result.error ? result.error->summary : "Failed";
  }
}

void sortSummariesNewestFirst(std::vector<tw::BuildSummary>& summaries) {
  std::stable_sort(summaries.begin(), summaries.end(), [](const tw::BuildSummary& a, const tw::BuildSummary& b) {
    return a.submission.createdAt > b.submission.createdAt;
  });
}

}  // namespace lark

#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "LarkspireServer/Host/JSONFile.hpp"
#include "TidewellKit/Models/BuildResult.hpp"
#include "TidewellKit/Models/BuildStatus.hpp"
#include "TidewellKit/Protocol/BuildPayloads.hpp"
#include "TidewellKit/Support/Types.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace lark {

// Every build request a paired device filed on this machine with its last known status, kept in
// build-history.json so devices (and this machine after a restart) can still learn how their
// builds went. Lives on the main loop; the file is written there synchronously.
class BuildHistoryStore {
 public:
  using MonotonicClock = std::chrono::steady_clock;
  // Status changes are written at most this often; records and results at once.
  static constexpr std::chrono::seconds defaultStatusSaveInterval{10};

  struct Options {
    std::filesystem::path file;                                // empty: build-history.json in Application Support
    std::function<tw::Date()> now;                             // wall time of repairs; empty: the system clock
    std::function<MonotonicClock::time_point()> monotonicNow;  // empty: the steady clock
    std::chrono::nanoseconds statusSaveInterval = defaultStatusSaveInterval;
  };

  // Loads the file, marks builds the previous run left unfinished as failed, and saves.
  BuildHistoryStore();
  explicit BuildHistoryStore(Options options);
  BuildHistoryStore(const BuildHistoryStore&) = delete;
  BuildHistoryStore& operator=(const BuildHistoryStore&) = delete;

  // In-place changes are kept in memory until the next save().
  std::map<tw::Uuid, tw::BuildSummary>& summaries() { return summaries_; }
  const std::map<tw::Uuid, tw::BuildSummary>& summaries() const { return summaries_; }
  std::optional<tw::BuildSummary> summary(const tw::Uuid& requestID) const;

  // A request the build service accepted, with the new job's status. Drops the same device's
  // finished requests for the same project; a requestID that is no UUID records nothing.
  void record(const tw::BuildRequestSubmission& submission, const tw::BuildStatus& status);
  // A status event; ignored for unknown and finished builds.
  void update(const tw::BuildStatus& status);
  // When the caller saves a final result: at once, or itself with save() later in the same step.
  enum class Save { now, byCaller };
  // The final result; saved as `when` says. True when the history holds the build.
  bool finish(const tw::BuildResult& result, Save when = Save::now);
  // Writes every summary, newest first.
  void save();

  // "Cancelled", "Ready to install", "Installed", or the error's summary ("Failed" without one).
  static std::string detailText(const tw::BuildResult& result);

  const std::filesystem::path& fileURL() const { return file_.url; }

 private:
  void load();

  JSONFile<std::vector<tw::BuildSummary>> file_;
  std::function<tw::Date()> now_;
  std::function<MonotonicClock::time_point()> monotonicNow_;
  std::chrono::nanoseconds statusSaveInterval_;
  std::map<tw::Uuid, tw::BuildSummary> summaries_;
  MonotonicClock::time_point lastSave_{};
};

// By submission date, newest first; equal dates keep no particular order.
void sortSummariesNewestFirst(std::vector<tw::BuildSummary>& summaries);

}  // namespace lark

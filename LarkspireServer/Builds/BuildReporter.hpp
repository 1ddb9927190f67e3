#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LarkspireServer/Builds/BuildLogWriter.hpp"
#include "LarkspireServer/Builds/LogLines.hpp"
#include "LarkspireServer/Builds/PipelineUpdate.hpp"
#include "TidewellKit/Models/BuildResult.hpp"
#include "TidewellKit/Support/Async.hpp"
#include "TidewellKit/Support/ContinuousClock.hpp"
#include "TidewellKit/Support/Runtime.hpp"
#include "TidewellKit/Support/TaskGroup.hpp"

namespace lark {

// What a build's steps tell the build: its phase, detail and progress, the deploy mode, notes
// and new log lines. Writes every line to the log (a step's output behind it, in order) and
// reports the state to the main loop at most every flush interval (a ticker flushes what piled
// up), and at once on a phase change.
//
// A step reports through the setters, appendLog and reportOutput, and drains (waits until all it
// reported is in the log and delivered) with drain; how the log's writes and the updates are kept
// in order behind each other is the reporter's own.
//
// Threads: every member is touched only on the build's strand; the log's writes behind a step
// run on a strand of their own. `report` runs on the main loop and the reporter waits for each
// call (a flush at once, queued updates when their step catches up); it must not wait for the
// build.
//
// Always held by a std::shared_ptr: the flushes it starts keep it alive; its ticker holds it weakly
// and ends with it.
class BuildReporter : public std::enable_shared_from_this<BuildReporter> {
 public:
  using Report = std::function<void(const PipelineUpdate&)>;

  static constexpr std::chrono::nanoseconds defaultFlushInterval = std::chrono::milliseconds(250);

  BuildReporter(tw::Executor main, tw::Strand strand, std::shared_ptr<BuildLogWriter> log, Report report,
                std::chrono::nanoseconds flushInterval);
  BuildReporter(const BuildReporter&) = delete;
  BuildReporter& operator=(const BuildReporter&) = delete;

  const tw::Strand& strand() const { return strand_; }

  // A step's own phase; a change flushes at the step's next suspension.
  void setPhase(tw::BuildPhase phase, std::string detail, std::optional<double> progress);
  // The phase and detail that xcodebuild's output shows: no forced flush, and not remembered as
  // the phase a cancellation happened in.
  void showOutputPhase(tw::BuildPhase phase, std::string detail);
  void setDetail(std::string detail);
  void setProgress(std::optional<double> progress);  // reported only when it changed
  // Progress of the upload, 0...1; ignored outside the uploading phase.
  void setUploadProgress(double fraction);
  void setDeployMode(std::optional<tw::DeployMode> mode) { deployMode_ = mode; }
  void addNote(std::string note) { notes_.push_back(std::move(note)); }
  void appendLog(const std::vector<std::string>& lines);
  // Output in batches: `batch`, lines each ended by a line feed, goes to the log in one write on
  // the log's own strand while `takeLine` reads its lines one by one (setting phase, detail and
  // progress through this reporter). The lines are reported without a copy; an update carries
  // exactly the lines up to the one it reports on, a phase change reports at once, and an update
  // is delivered only once the log holds its lines. Returns the batch's number of lines once
  // everything reported before it is written and delivered: one batch is under way while the next
  // is read.
  template <class TakeLine>
  tw::Task<std::size_t> reportOutput(std::shared_ptr<const std::string> batch, TakeLine takeLine);

  // Waits until every line and every update reported so far are written and delivered; not cut
  // short by a cancellation.
  tw::Task<void> drain();
  // Reports the state when something changed and the interval passed (or `force`), then drains.
  tw::Task<void> flush(bool force);

  // The ticker runs from start until stop (both on the strand).
  void startTicker();
  void stopTicker();

  tw::BuildPhase phase() const { return phase_; }
  const std::string& detail() const { return detail_; }
  std::optional<double> progress() const { return progress_; }
  std::optional<tw::DeployMode> deployMode() const { return deployMode_; }
  const std::vector<std::string>& notes() const { return notes_; }
  tw::BuildPhase phaseBeforeTerminal() const { return phaseBeforeTerminal_; }

  // The progress shown for a share of the upload.
  static double uploadProgress(double fraction);
  // Progress as shown: multiplied by 100, rounded half away from zero, divided by 100.
  static double hundredths(double value);

 private:
  // How far the log writes and updates queued so far reach; caughtUp(mark) waits for that much.
  struct Mark {
    std::optional<tw::OneShot<>> write, delivery;
  };
  Mark mark() const { return {lastWrite_, lastDelivery_}; }
  tw::Task<void> caughtUp(Mark mark);
  // The report of flush, queued without waiting for its delivery; updates keep their order.
  void queueFlush(bool force);
  // `text` goes to the log on the log's strand, behind the writes queued before it.
  void writeLogBehind(std::shared_ptr<const std::string> text);
  // reportOutput short of waiting; the number of lines. Not a coroutine: the loop runs per line.
  template <class TakeLine>
  std::size_t queueOutput(const std::shared_ptr<const std::string>& batch, TakeLine& takeLine);
  static tw::Task<void> forcedFlush(std::shared_ptr<BuildReporter> self);
  static bool inFlight(const std::optional<tw::OneShot<>>& done) { return done && !done->isSet(); }
  // Runs `write` on the log's strand, after the writes queued before it.
  void queueWrite(std::function<void(BuildLogWriter&)> write);
  bool flushDue(bool force, tw::ContinuousClock::time_point now) const {
    if (!dirty_ && pendingLines_.empty()) return false;
    return force || now - lastFlush_ >= flushInterval_;
  }

  tw::Executor main_;
  tw::Strand strand_;
  tw::Strand logStrand_;  // the log's writes behind the step, in order
  std::shared_ptr<BuildLogWriter> log_;
  Report report_;
  std::chrono::nanoseconds flushInterval_;

  tw::BuildPhase phase_ = tw::BuildPhase::preparing;
  std::string detail_ = "Preparing…";
  std::optional<double> progress_ = 0.0;
  std::optional<tw::DeployMode> deployMode_;
  LogLines pendingLines_;
  std::optional<tw::OneShot<>> lastWrite_;     // the latest write queued on logStrand_
  std::optional<tw::OneShot<>> lastDelivery_;  // the latest update queued for the main loop
  tw::ContinuousClock::time_point lastFlush_;
  bool dirty_ = true;
  std::vector<std::string> notes_;
  tw::BuildPhase phaseBeforeTerminal_ = tw::BuildPhase::preparing;

  // The flush ticker, from startTicker until stopTicker (on the strand) or the reporter's end.
  tw::TaskGroup ticker_;
  bool tickerStopped_ = false;
};

template <class TakeLine>
tw::Task<std::size_t> BuildReporter::reportOutput(std::shared_ptr<const std::string> batch, TakeLine takeLine) {
  const Mark before = mark();
  const std::size_t count = queueOutput(batch, takeLine);
  co_await caughtUp(before);
  co_return count;
}

template <class TakeLine>
std::size_t BuildReporter::queueOutput(const std::shared_ptr<const std::string>& batch, TakeLine& takeLine) {
  writeLogBehind(batch);
  const std::string_view lines = *batch;
  std::size_t pos = 0, count = 0;
  std::size_t unreportedFrom = 0, unreported = 0;
  while (pos < lines.size()) {
    const auto lf = lines.find('\n', pos);
    const auto phaseBefore = phase_;
    takeLine(lines.substr(pos, lf - pos));
    pos = lf + 1;
    ++count;
    ++unreported;
    if (phase_ != phaseBefore) {
      pendingLines_.appendShared(batch, lines.substr(unreportedFrom, pos - unreportedFrom), unreported);
      unreportedFrom = pos;
      unreported = 0;
      queueFlush(true);
    }
  }
  pendingLines_.appendShared(batch, lines.substr(unreportedFrom), unreported);
  // The interval is looked at once a batch: a clock read per line would cost more than the
  // parsing of many lines.
  queueFlush(false);
  return count;
}

}  // namespace lark

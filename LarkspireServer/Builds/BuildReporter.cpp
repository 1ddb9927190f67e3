#include "LarkspireServer/Builds/BuildReporter.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cmath>

#include "LarkspireServer/Host/Logger.hpp"
#include "TidewellKit/Support/Async.hpp"
#include "TidewellKit/Support/Error.hpp"

namespace lark {

namespace asio = boost::asio;
using tw::BuildPhase;

BuildReporter::BuildReporter(tw::Executor main, tw::Strand strand, std::shared_ptr<BuildLogWriter> log, Report report,
                             std::chrono::nanoseconds flushInterval)
    : main_(std::move(main)),
      strand_(std::move(strand)),
      logStrand_(boost::asio::make_strand(strand_.get_inner_executor())),
      log_(std::move(log)),
      report_(std::move(report)),
      flushInterval_(flushInterval),
      lastFlush_(tw::ContinuousClock::now()) {}

void BuildReporter::setPhase(BuildPhase phase, std::string detail, std::optional<double> progress) {
  if (!tw::isTerminal(phase)) phaseBeforeTerminal_ = phase;
  const auto old = phase_;
  phase_ = phase;
  detail_ = std::move(detail);
  progress_ = progress;
  dirty_ = true;
  if (phase != old) {
    // Runs once the strand is free, at the current step's next suspension (posted: a co_spawn
    // from within the strand would start the flush at once).
    asio::post(strand_,
               [self = shared_from_this()] { asio::co_spawn(self->strand_, forcedFlush(self), asio::detached); });
  }
}

void BuildReporter::showOutputPhase(BuildPhase phase, std::string detail) {
  phase_ = phase;
  detail_ = std::move(detail);
  dirty_ = true;
}

void BuildReporter::setDetail(std::string detail) {
  detail_ = std::move(detail);
  dirty_ = true;
}

void BuildReporter::setProgress(std::optional<double> progress) {
  if (progress == progress_) return;
  progress_ = progress;
  dirty_ = true;
}

double BuildReporter::hundredths(double value) { return std::round(value * 100) / 100; }

tw::Task<void> BuildReporter::forcedFlush(std::shared_ptr<BuildReporter> self) { co_await self->flush(true); }

double BuildReporter::uploadProgress(double fraction) {
  if (fraction <= 0) return 0.75;
  return hundredths(std::min(1.0, fraction) * 0.23 + 0.75);
}

void BuildReporter::setUploadProgress(double fraction) {
  if (phase_ != BuildPhase::uploading) return;
  const double value = uploadProgress(fraction);
  if (!progress_ || *progress_ != value) {
    progress_ = value;
    dirty_ = true;
  }
}

tw::Task<void> BuildReporter::flush(bool force) {
  queueFlush(force);
  co_await drain();
}

void BuildReporter::queueFlush(bool force) {
  const auto now = tw::ContinuousClock::now();
  if (!flushDue(force, now)) return;
  lastFlush_ = now;
  dirty_ = false;
  PipelineUpdate update{phase_, progress_, detail_, deployMode_, std::move(pendingLines_)};
  pendingLines_.clear();
  tw::OneShot<> delivered;
  auto deliver = [report = report_, update = std::move(update), delivered] {
    try {
      if (report) report(update);
    } catch (...) {
      Logger::build().error("A build update handler failed: {}", tw::describe(std::current_exception()));
    }
    delivered.set();
  };
  // Behind a queued write (its lines may be the update's) or a delivery that may still be on the
  // log's strand, the update follows the same way; otherwise straight to the main loop.
  const bool behind = inFlight(lastWrite_) || inFlight(lastDelivery_);
  lastDelivery_ = delivered;
  if (behind)
    asio::post(logStrand_,
               [main = main_, deliver = std::move(deliver)]() mutable { asio::post(main, std::move(deliver)); });
  else
    asio::post(main_, std::move(deliver));
}

tw::Task<void> BuildReporter::drain() { return caughtUp(mark()); }

tw::Task<void> BuildReporter::caughtUp(Mark mark) {
  // Not cut short by a cancellation: what a step queued is written and delivered before it goes on.
  if (mark.write) co_await mark.write->wait(tw::OnCancel::ignored);
  if (mark.delivery) co_await mark.delivery->wait(tw::OnCancel::ignored);
}

void BuildReporter::appendLog(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  if (inFlight(lastWrite_)) {
    // Behind the queued output, never before it.
    queueWrite([lines](BuildLogWriter& log) { log.append(lines); });
  } else {
    log_->append(lines);
  }
  for (const auto& line : lines) pendingLines_.append(line);
}

void BuildReporter::writeLogBehind(std::shared_ptr<const std::string> text) {
  queueWrite([text = std::move(text)](BuildLogWriter& log) { log.appendText(*text); });
}

void BuildReporter::queueWrite(std::function<void(BuildLogWriter&)> write) {
  tw::OneShot<> written;
  lastWrite_ = written;
  asio::post(logStrand_, [log = log_, write = std::move(write), written] {
    write(*log);
    written.set();
  });
}

void BuildReporter::startTicker() {
  auto ticker = [](std::weak_ptr<BuildReporter> weak, std::chrono::nanoseconds interval) -> tw::Task<void> {
    // Stopped at its sleep; a flush under way ends first.
    for (;;) {
      co_await tw::sleepOnContinuousClock(interval);
      auto self = weak.lock();
      if (!self || self->tickerStopped_) co_return;
      co_await self->flush(false);
      if (self->tickerStopped_) co_return;
    }
  };
  ticker_.spawn(strand_, ticker(weak_from_this(), flushInterval_));
}

void BuildReporter::stopTicker() {
  tickerStopped_ = true;
  ticker_.stopAll();
}

}  // namespace lark

#pragma once
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "TidewellKit/Models/BuildActivityState.hpp"
#include "TidewellKit/Models/BuildPhase.hpp"
#include "TidewellKit/Models/BuildRequestStatus.hpp"
#include "TidewellKit/Models/BuildResult.hpp"
#include "TidewellKit/Models/BuildStatus.hpp"
#include "TidewellKit/Support/ContinuousClock.hpp"
#include "TidewellKit/Support/Observable.hpp"
#include "TidewellKit/Support/Runtime.hpp"
#include "TidewellKit/Support/TaskGroup.hpp"
#include "TidewellKit/Support/Types.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace lark {

class RelayTransport;

// The pushes of device builds through the relay: Live Activity updates, spaced while a phase lasts,
// and the finish notification, both sealed for the build's owner; the end of a remote build's
// activity comes a while after its last update. A failed push shows in `pushError`.
//
// Threads: part of the relay host; lives on the main loop, every call is made there and its tasks
// run there. Failures: nothing throws to the caller; problems show in `pushError` and the log.
// Cancellation: there is no stop. Each push, and the wait before a remote build's activity ends
// (up to remoteEndDelay), holds the host strongly, so the host cannot go while one runs.
class BuildPushes {
 public:
  using MonotonicClock = tw::ContinuousClock;

  static constexpr std::chrono::seconds defaultLiveActivitySpacing{4};
  static constexpr std::chrono::seconds defaultRemoteEndDelay{180};

  struct Timings {
    std::chrono::nanoseconds liveActivitySpacing = defaultLiveActivitySpacing;
    std::chrono::nanoseconds remoteEndDelay = defaultRemoteEndDelay;
  };
  struct Clocks {
    std::function<tw::Date()> now;
    std::function<MonotonicClock::time_point()> monotonicNow;
    // The Mac's name in the notifications.
    std::function<std::string()> macName;
  };

  // `host` owns this and outlives it; the stores it reads are the host's.
  BuildPushes(RelayTransport& host, boost::asio::io_context::executor_type mainLoop, Timings timings, Clocks clocks);
  BuildPushes(const BuildPushes&) = delete;
  BuildPushes& operator=(const BuildPushes&) = delete;

  // Notifies only on a change.
  tw::Observable<std::optional<std::string>> pushError;

  // Keeps the Live Activity token of a build the host has checked the owner of, and updates the
  // activity at once while the build runs.
  void keepActivityToken(const std::string& token, const tw::Uuid& buildID);
  // A status of a device build its owner has been told of: an activity update when one is due.
  void statusChanged(const tw::BuildStatus& status);
  // A finished device build its owner has been told of: the last activity update, the notification,
  // and the activity's end, now or (for a remote build's success) after the delay; then the host
  // lets the build go.
  void finished(const tw::BuildResult& result, const std::string& owner);
  // Drops the build's token and spacing.
  void forgetBuild(const tw::Uuid& buildID);

  // Whether a Live Activity update of `phase` goes out now, and with which priority (10 or 5):
  // nothing when the phase is unchanged since `last` and less than `spacing` has passed.
  static std::optional<int> liveActivityPriority(
      const std::optional<std::pair<tw::BuildPhase, MonotonicClock::time_point>>& last, tw::BuildPhase phase,
      MonotonicClock::time_point now, std::chrono::nanoseconds spacing);
  // The title and body of the finish notification, with the Mac's name given.
  static std::pair<std::string, std::string> finishedAlertText(const std::string& appName,
                                                               const tw::BuildResult& result,
                                                               const std::string& macName);

 private:
  void pushLiveActivity(const tw::Uuid& buildID, const tw::BuildActivityState& activity, bool end, bool phaseChanged);
  void pushFinishedNotification(const tw::BuildResult& result, const std::string& owner);
  void notePushResult(int status, const std::optional<std::string>& reason, const std::string& label);
  tw::Task<void> delayedActivityEnd(tw::Uuid buildID, tw::BuildRequestStatus status);
  template <class F>
  void spawn(F work) {
    tasks_.spawn(main_, std::move(work));
  }

  RelayTransport& host_;
  const boost::asio::io_context::executor_type main_;
  const Timings timings_;
  const Clocks clocks_;
  std::map<tw::Uuid, std::string> activityTokens_;
  std::map<tw::Uuid, std::pair<tw::BuildPhase, MonotonicClock::time_point>> lastActivityPush_;
  // Last, so it goes first.
  tw::TaskGroup tasks_;
};

}  // namespace lark

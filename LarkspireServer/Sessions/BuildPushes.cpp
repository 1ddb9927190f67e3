/*
 * Turns build progress and results into pushes sent over the relay connection to the device that
 * owns the build. Status changes pass a spacing check and then become activity updates; a result
 * produces a last activity update, a notification and finally the release of the build. Each push
 * looks up the connection, identity and owner's session first, and then seals and sends its
 * payload in a spawned task that works on copies. The token and spacing maps are keyed by build
 * and have to last until the closing activity push has been made.
 */
#include "LarkspireServer/Sessions/BuildPushes.hpp"

#include "LarkspireServer/Builds/BuildHistoryStore.hpp"
#include "LarkspireServer/Builds/BuildService.hpp"
#include "LarkspireServer/Catalog/ProjectStore.hpp"
#include "LarkspireServer/Host/Logger.hpp"
#include "LarkspireServer/Sessions/PairedDeviceStore.hpp"
#include "LarkspireServer/Sessions/RelayTransport.hpp"
#include "TidewellKit/Relay/FinishedAlertContent.hpp"
#include "TidewellKit/Relay/RelayPushPayload.hpp"

namespace lark {

BuildPushes::BuildPushes(RelayTransport& host, boost::asio::io_context::executor_type mainLoop, Timings timings,
                         Clocks clocks)
    : host_(host), main_(mainLoop), timings_(timings), clocks_(std::move(clocks)) {}

void BuildPushes::keepActivityToken(const std::string& token, const tw::Uuid& buildID) {
  activityTokens_[buildID] = token;
  if (auto job = host_.builds().job(buildID); job && !job->isFinished()) {
    // The push below writes a new entry only if it gets past its lookups. If it returns early, the
    // missing entry makes the next status count as a phase change, so that one goes out without
    // waiting for the spacing.
    lastActivityPush_.erase(buildID);
    tw::BuildActivityState activity(host_.currentRequestStatus(*job));
    pushLiveActivity(buildID, activity, false, true);
  }
}

void BuildPushes::forgetBuild(const tw::Uuid& buildID) {
  activityTokens_.erase(buildID);
  lastActivityPush_.erase(buildID);
}

std::optional<int> BuildPushes::liveActivityPriority(
    const std::optional<std::pair<tw::BuildPhase, MonotonicClock::time_point>>& last, tw::BuildPhase phase,
    MonotonicClock::time_point now, std::chrono::nanoseconds spacing) {
  const bool unchanged = last && last->first == phase;
  // No earlier push counts as a change too. With a spacing of 4 s, the same phase after 3 s gives
  // nothing, after exactly 4 s gives 5, and a new phase gives 10 at once.
  if (!unchanged) return 10;
  if (now - last->second < spacing) return std::nullopt;
  return 5;
}

void BuildPushes::statusChanged(const tw::BuildStatus& s) {
  if (!activityTokens_.contains(s.buildID)) return;
  std::optional<std::pair<tw::BuildPhase, MonotonicClock::time_point>> last;
  if (auto it = lastActivityPush_.find(s.buildID); it != lastActivityPush_.end()) last = it->second;
  auto priority = liveActivityPriority(last, s.phase, clocks_.monotonicNow(), timings_.liveActivitySpacing);
  if (!priority) return;
  tw::BuildActivityState activity(s.phase, s.progress, s.detail, s.queuePosition, s.deployMode, std::nullopt,
                                  std::nullopt, std::nullopt);
  // Priority 10 comes back only for a changed phase, so comparing with it recovers the flag from
  // which pushLiveActivity() derives the same priority again.
  pushLiveActivity(s.buildID, activity, false, *priority == 10);
}

void BuildPushes::finished(const tw::BuildResult& r, const std::string& owner) {
  const bool remoteSuccess = r.success && r.deployMode == tw::DeployMode::remote;
  auto summary = host_.history().summary(r.buildID);
  // A remote success leaves the activity open here, and delayedActivityEnd() closes it. Without a
  // summary in the history there is no state to show, but the notification still goes out.
  if (summary) pushLiveActivity(r.buildID, tw::BuildActivityState(summary->status), !remoteSuccess, true);
  pushFinishedNotification(r, owner);
  // Comes after the push, which has just written a new entry for this build.
  lastActivityPush_.erase(r.buildID);
  if (remoteSuccess && activityTokens_.contains(r.buildID) && summary) {
    auto host = host_.shared_from_this();
    // The release is put off on this path, because the closing push still has to find the build's
    // token and owner.
    auto ending = [this, host, buildID = r.buildID, status = summary->status]() -> tw::Task<void> {
      auto waiting = delayedActivityEnd(buildID, status);
      co_await std::move(waiting);
    };
    spawn(std::move(ending));
    return;
  }
  host_.releaseBuild(r.buildID);
}

tw::Task<void> BuildPushes::delayedActivityEnd(tw::Uuid buildID, tw::BuildRequestStatus status) {
  try {
    co_await tw::sleepOnContinuousClock(timings_.remoteEndDelay);
  } catch (...) {
    // Only the host's going could stop this wait, and the task holds the host: reached only when
    // the timer fails, which counts as elapsed.
  }
  // The push copies the token, owner and key before it returns, so the build can be released right
  // after, while the sending is still under way.
  pushLiveActivity(buildID, tw::BuildActivityState(status), true, true);
  host_.releaseBuild(buildID);
}

void BuildPushes::pushLiveActivity(const tw::Uuid& buildID, const tw::BuildActivityState& activity, bool end,
                                   bool phaseChanged) {
  auto tokenIt = activityTokens_.find(buildID);
  auto ownerID = host_.buildOwner(buildID);
  if (tokenIt == activityTokens_.end() || !ownerID) return;
  const auto* identity = host_.identity();
  auto connection = host_.connection();
  if (!identity || !connection) return;
  const std::string owner = *ownerID;
  const std::string token = tokenIt->second;
  auto ownerSession = host_.session(owner);
  if (!ownerSession) return;
  // Noted when the push is queued and not when it is delivered, so a push that fails still holds
  // back the next one of the same phase.
  lastActivityPush_[buildID] = {activity.phase, clocks_.monotonicNow()};
  auto host = host_.shared_from_this();
  // Everything the task needs is captured by value, because the build may be forgotten and the
  // session replaced before it runs. The captured host keeps this object alive as well.
  auto pushing = [this, host, key = ownerSession->key(), identity = *identity, owner, token, activity, end,
                  phaseChanged, connection]() -> tw::Task<void> {
    tw::Bytes payload;
    try {
      payload = tw::RelayPushPayload::liveActivity(activity, key, identity.id(), owner, end, clocks_.now());
    } catch (const std::exception& error) {
      Logger::relay().error("Live Activity push could not be built: {}", error.what());
      co_return;
    }
    tw::RelayPush push{.token = token,
                       .kind = tw::RelayPush::Kind::liveactivity,
                       .priority = (end || phaseChanged) ? 10 : 5,
                       .payload = std::move(payload),
                       .collapseID = std::nullopt,
                       .expiration = std::nullopt};
    auto sending = connection->push(std::move(push));
    auto result = co_await std::move(sending);
    notePushResult(result.status, result.reason, "Live Activity");
  };
  spawn(std::move(pushing));
}

void BuildPushes::pushFinishedNotification(const tw::BuildResult& result, const std::string& owner) {
  // A local build that succeeded sends no notification; a local failure or cancellation does.
  if (result.phase == tw::BuildPhase::succeeded && result.deployMode == tw::DeployMode::local) return;
  auto device = host_.devices().device(owner);
  if (!device || !device->notificationToken) return;
  const auto* identity = host_.identity();
  auto connection = host_.connection();
  if (!identity || !connection) return;
  auto ownerSession = host_.session(owner);
  if (!ownerSession) return;
  auto job = host_.builds().job(result.buildID);
  // The name falls back from the built app to the job's scheme and then to "The build", which
  // happens when the result has no app and the job is gone.
  std::string appName = result.app ? result.app->name : job ? job->request.scheme : std::string("The build");
  auto [title, body] = finishedAlertText(appName, result, clocks_.macName());
  std::optional<tw::Uuid> projectID;
  std::optional<std::string> iconHash;
  // Without a job the notification goes out with neither project nor icon.
  if (job) {
    projectID = job->request.projectID;
    if (auto project = host_.projects().project(*projectID)) iconHash = project->iconHash;
  }
  tw::FinishedAlertContent content{
      .buildID = result.buildID.string(),
      .title = title,
      .body = body,
      .phase = result.phase,
      .projectID = projectID ? std::optional<std::string>(projectID->string()) : std::nullopt,
      .iconHash = iconHash,
      .deployMode = result.deployMode,
      .app = result.app};
  auto host = host_.shared_from_this();
  auto pushing = [this, host, key = ownerSession->key(), identity = *identity, owner,
                  token = *device->notificationToken, content, connection,
                  buildID = result.buildID]() -> tw::Task<void> {
    tw::Bytes payload;
    try {
      payload = tw::RelayPushPayload::finishedAlert(content, key, identity.id(), owner);
    } catch (const std::exception& error) {
      Logger::relay().error("Notification push could not be built: {}", error.what());
      co_return;
    }
    tw::RelayPush push{.token = token,
                       .kind = tw::RelayPush::Kind::alert,
                       .priority = 10,
                       .payload = std::move(payload),
                       .collapseID = buildID.string(),
                       .expiration = std::nullopt};
    auto sending = connection->push(std::move(push));
    auto answer = co_await std::move(sending);
    notePushResult(answer.status, answer.reason, "Notification");
  };
  spawn(std::move(pushing));
}

std::pair<std::string, std::string> BuildPushes::finishedAlertText(const std::string& appName,
                                                                   const tw::BuildResult& result,
                                                                   const std::string& macName) {
  using tw::BuildPhase;
  if (result.phase == BuildPhase::cancelled) return {appName + " was cancelled", macName};
  if (result.phase == BuildPhase::succeeded)
    return {appName + " built successfully", "Tap to install it on this device"};
  std::string verb = "built";
  // The verb follows the phase in which the error arose: a launching error on an app named Demo
  // gives "Demo could not be installed", an uploading error "Demo could not be uploaded", and
  // other phases keep "built".
  if (result.error) {
    auto phase = result.error->phase;
    if (phase == BuildPhase::installing || phase == BuildPhase::launching)
      verb = "installed";
    else if (phase == BuildPhase::uploading)
      verb = "uploaded";
  }
  std::string body = result.error ? result.error->summary : "The build failed on " + macName + ".";
  return {appName + " could not be " + verb, body};
}

void BuildPushes::notePushResult(int status, const std::optional<std::string>& reason, const std::string& label) {
  if (status == 200) {
    // One accepted push clears the message, even when a push of the other kind or for another
    // build had set it.
    pushError.set(std::nullopt);
    return;
  }
  // Without a reason the number stands in, as in "Notification push failed: status 500".
  pushError.set(label + " push failed: " + (reason ? *reason : "status " + std::to_string(status)));
  Logger::relay().error("{} push failed: {} {}", label, status, reason.value_or(""));
}

}  // namespace lark

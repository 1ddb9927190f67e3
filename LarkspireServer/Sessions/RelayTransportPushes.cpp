// Build events of device builds: the build history, the owner's session, Live Activity pushes and
// the finish notification.
#include "LarkspireServer/Builds/BuildHistoryStore.hpp"
#include "LarkspireServer/Builds/BuildService.hpp"
#include "LarkspireServer/Catalog/ProjectStore.hpp"
#include "LarkspireServer/Host/Logger.hpp"
#include "LarkspireServer/Sessions/PairedDeviceStore.hpp"
#include "LarkspireServer/Sessions/RelayTransport.hpp"
#include "TidewellKit/Models/BuildActivityState.hpp"
#include "TidewellKit/Relay/FinishedAlertContent.hpp"
#include "TidewellKit/Relay/RelayPushPayload.hpp"

namespace lark {

// The entry in buildOwners_ is what makes this a device build: forwarding, activity tokens and
// pushes all depend on it. The history record uses the job's ID as its request ID, the same ID by
// which summaries are looked up later.
void RelayTransport::registerBuild(const BuildJob& job, const std::string& deviceID, const tw::Hello& hello,
                                   tw::RequestedDeployMode requestedMode) {
  buildOwners_[job.id] = deviceID;
  devices_.noteBuild(deviceID, job);
  tw::BuildRequestSubmission submission{.requestID = job.id.string(),
                                        .hostID = identity_ ? identity_->id() : std::string(),
                                        .projectID = job.request.projectID.string(),
                                        .scheme = job.request.scheme,
                                        .configuration = job.request.configuration,
                                        .installationID = hello.installationID,
                                        .deviceModel = hello.model,
                                        .osVersion = hello.osVersion,
                                        .deviceName = hello.deviceName,
                                        .createdAt = job.request.createdAt,
                                        .requestedDeployMode = requestedMode,
                                        .cancelRequested = false,
                                        .appDeleted = false};
  history_.record(submission, job.status.get());
}

// Accepts a token only from the device that started the build, and only while the build is
// followed. A later token replaces the earlier one. True means the token was stored, not that a
// push was sent: a finished or unknown job gets none here.
bool RelayTransport::setActivityToken(const std::string& token, const tw::Uuid& buildID, const std::string& deviceID) {
  auto owner = buildOwners_.find(buildID);
  if (owner == buildOwners_.end() || owner->second != deviceID) return false;
  activityTokens_[buildID] = token;
  if (auto job = builds_.job(buildID); job && !job->isFinished()) {
    // If the push below cannot be made, for want of a connection for example, the next status
    // event finds no earlier push and goes out at once instead of waiting for the spacing.
    lastActivityPush_.erase(buildID);
    tw::BuildActivityState activity(currentRequestStatus(*job));
    pushLiveActivity(buildID, activity, false, true);
  }
  return true;
}

// The history comes first because its summary can carry the error, app and finish time; the status
// built from the job leaves these empty.
tw::BuildRequestStatus RelayTransport::currentRequestStatus(const BuildJob& job) const {
  if (auto summary = history_.summary(job.id)) return summary->status;
  const auto& s = job.status.get();
  return tw::BuildRequestStatus{.phase = s.phase,
                                .progress = s.progress,
                                .detail = s.detail,
                                .queuePosition = s.queuePosition,
                                .deployMode = s.deployMode,
                                .error = std::nullopt,
                                .notes = {},
                                .app = std::nullopt,
                                .finishedAt = std::nullopt};
}

// Decides whether a status is worth a push. With a spacing of 15 s and a last push for uploading
// at 100 s, installing at 101 s gives 10, uploading at 110 s gives nothing, and uploading at 115 s
// gives 5, since the limit itself passes. Without an earlier push the result is 10.
std::optional<int> RelayTransport::liveActivityPriority(
    const std::optional<std::pair<tw::BuildPhase, MonotonicClock::time_point>>& last, tw::BuildPhase phase,
    MonotonicClock::time_point now, std::chrono::nanoseconds spacing) {
  const bool unchanged = last && last->first == phase;
  if (!unchanged) return 10;
  if (now - last->second < spacing) return std::nullopt;
  return 5;
}

std::optional<std::string> RelayTransport::forwardToOwner(const BuildEvent& event, const tw::Uuid& buildID) {
  auto owner = buildOwners_.find(buildID);
  if (owner == buildOwners_.end()) return std::nullopt;
  // Copied, so the returned ID does not depend on the map entry still being there after forward.
  const std::string ownerID = owner->second;
  // An owner without an open session is still returned: the event is not forwarded, but the pushes
  // go ahead, and they can open a session themselves.
  if (auto it = sessions_.find(ownerID); it != sessions_.end())
    it->second->forward(event, onlineDeviceIDs->contains(ownerID));
  return ownerID;
}

// Every status and result goes to the history first, whoever started the build; the rest is for
// builds with an owner. A status is pushed only when a token is known and the priority rule allows
// it. A result is pushed as well, and ends the build's bookkeeping at once or, after a remote
// success, after a delay.
void RelayTransport::handleBuildEvent(const BuildEvent& event) {
  if (const auto* s = event.statusValue()) {
    history_.update(*s);
    if (!forwardToOwner(event, s->buildID)) return;
    if (!activityTokens_.contains(s->buildID)) return;
    std::optional<std::pair<tw::BuildPhase, MonotonicClock::time_point>> last;
    if (auto it = lastActivityPush_.find(s->buildID); it != lastActivityPush_.end()) last = it->second;
    auto priority = liveActivityPriority(last, s->phase, monotonicNow(), options_.liveActivitySpacing);
    if (!priority) return;
    tw::BuildActivityState activity(s->phase, s->progress, s->detail, s->queuePosition, s->deployMode, std::nullopt,
                                    std::nullopt, std::nullopt);
    // The priority travels on as the phaseChanged flag, from which pushLiveActivity derives 10 or
    // 5 again.
    pushLiveActivity(s->buildID, activity, false, *priority == 10);
    return;
  }
  const auto* r = event.finishedValue();
  if (!r) return;
  // The result is in the history before the owner hears of it, so whatever the device asks next
  // is answered from it; the file is written right after the forward, in the same step, so its
  // sync runs while the result is sealed and sent instead of before.
  const bool inHistory = history_.finish(*r, BuildHistoryStore::Save::byCaller);
  auto owner = forwardToOwner(event, r->buildID);
  if (inHistory) history_.save();
  if (!owner) return;
  const std::string ownerID = *owner;
  const bool remoteSuccess = r->success && r->deployMode == tw::DeployMode::remote;
  auto summary = history_.summary(r->buildID);
  // A remote success shows its final status now but leaves the activity open; delayedActivityEnd
  // ends it later. Other results end it with this push.
  if (summary) pushLiveActivity(r->buildID, tw::BuildActivityState(summary->status), !remoteSuccess, true);
  pushFinishedNotification(*r, ownerID);
  // Has to follow the push above, which writes a new entry for the build.
  lastActivityPush_.erase(r->buildID);
  // The early return keeps owner and token, because the delayed end needs both. Without a token
  // there is no activity to end, and the build is released at once below.
  if (remoteSuccess && activityTokens_.contains(r->buildID) && summary) {
    auto self = shared_from_this();
    auto buildID = r->buildID;
    auto status = summary->status;
    auto ending = [self, buildID, status]() -> tw::Task<void> {
      auto waiting = delayedActivityEnd(self, buildID, status);
      co_await std::move(waiting);
    };
    spawn(std::move(ending));
    return;
  }
  buildOwners_.erase(r->buildID);
  activityTokens_.erase(r->buildID);
}

// A static coroutine with parameters by value: its frame holds the host and the status through the
// wait, independent of the caller's variables.
tw::Task<void> RelayTransport::delayedActivityEnd(std::shared_ptr<RelayTransport> self, tw::Uuid buildID,
                                                  tw::BuildRequestStatus status) {
  try {
    co_await tw::sleepOnContinuousClock(self->options_.remoteEndDelay);
  } catch (...) {
    // An interrupted wait counts as elapsed.
  }
  // The push comes before the erasures: it looks up owner and token right away and copies them
  // into its task, and would do nothing once they were gone. The spacing entry goes last because
  // the push writes it. If the build was released during the wait, the push simply returns.
  self->pushLiveActivity(buildID, tw::BuildActivityState(status), true, true);
  self->buildOwners_.erase(buildID);
  self->activityTokens_.erase(buildID);
  self->lastActivityPush_.erase(buildID);
}

// Does nothing unless the build has a token and an owner, the connection exists and the owner's
// session can be had. The checks and the spacing entry happen in the caller's step; building the
// payload and sending it happen in a task.
void RelayTransport::pushLiveActivity(const tw::Uuid& buildID, const tw::BuildActivityState& activity, bool end,
                                      bool phaseChanged) {
  auto tokenIt = activityTokens_.find(buildID);
  auto ownerIt = buildOwners_.find(buildID);
  if (tokenIt == activityTokens_.end() || ownerIt == buildOwners_.end()) return;
  if (!identity_ || !connection_) return;
  const std::string owner = ownerIt->second;
  const std::string token = tokenIt->second;
  // The session is needed for its pair key, so this may open one for a device that has none at the
  // moment.
  auto ownerSession = session(owner);
  if (!ownerSession) return;
  // Noted when the push is started, not when it is answered, so status events arriving meanwhile
  // are already held to the spacing. A push that fails counts too.
  lastActivityPush_[buildID] = {activity.phase, monotonicNow()};
  auto self = shared_from_this();
  auto key = ownerSession->key();
  auto identity = *identity_;
  auto connection = connection_;
  // Works on copies, so the push still goes out when the build's owner and token are erased right
  // after this call.
  auto pushing = [self, key, identity, owner, token, activity, end, phaseChanged, connection]() -> tw::Task<void> {
    tw::Bytes payload;
    try {
      payload = tw::RelayPushPayload::liveActivity(activity, key, identity.id(), owner, end, self->now());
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
    self->notePushResult(result.status, result.reason, "Live Activity");
  };
  spawn(std::move(pushing));
}

// A local build that succeeded gets no notification; failures, cancellations and remote successes
// do. It uses the device's notification token, not the activity token, so it works for builds
// without a Live Activity.
void RelayTransport::pushFinishedNotification(const tw::BuildResult& result, const std::string& owner) {
  if (result.phase == tw::BuildPhase::succeeded && result.deployMode == tw::DeployMode::local) return;
  auto device = devices_.device(owner);
  if (!device || !device->notificationToken) return;
  if (!identity_ || !connection_) return;
  auto ownerSession = session(owner);
  if (!ownerSession) return;
  auto job = builds_.job(result.buildID);
  // The built app's name is preferred, then the scheme if the job is still known, then a general
  // phrase that still reads well in the title, as in "The build was cancelled".
  std::string appName = result.app ? result.app->name : job ? job->request.scheme : std::string("The build");
  auto [title, body] = finishedAlertText(appName, result);
  std::optional<tw::Uuid> projectID;
  std::optional<std::string> iconHash;
  if (job) {
    projectID = job->request.projectID;
    if (auto project = projects_.project(*projectID)) iconHash = project->iconHash;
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
  auto self = shared_from_this();
  auto key = ownerSession->key();
  auto identity = *identity_;
  auto connection = connection_;
  auto token = *device->notificationToken;
  auto buildID = result.buildID;
  auto pushing = [self, key, identity, owner, token, content, connection, buildID]() -> tw::Task<void> {
    tw::Bytes payload;
    try {
      payload = tw::RelayPushPayload::finishedAlert(content, key, identity.id(), owner);
    } catch (const std::exception& error) {
      Logger::relay().error("Notification push could not be built: {}", error.what());
      co_return;
    }
    // The build's ID is the collapse ID, so notifications about the same build share one and those
    // of different builds stay apart.
    tw::RelayPush push{.token = token,
                       .kind = tw::RelayPush::Kind::alert,
                       .priority = 10,
                       .payload = std::move(payload),
                       .collapseID = buildID.string(),
                       .expiration = std::nullopt};
    auto sending = connection->push(std::move(push));
    auto answer = co_await std::move(sending);
    self->notePushResult(answer.status, answer.reason, "Notification");
  };
  spawn(std::move(pushing));
}

std::pair<std::string, std::string> RelayTransport::finishedAlertText(const std::string& appName,
                                                                      const tw::BuildResult& result) const {
  return finishedAlertText(appName, result, macName());
}

// Any phase other than cancelled or succeeded is worded as a failure. For an app "Orchard" with an
// error in uploading, the title is "Orchard could not be uploaded" and the body is the error's
// summary. Without an error on a Mac named "Studio" they are "Orchard could not be built" and "The
// build failed on Studio."
std::pair<std::string, std::string> RelayTransport::finishedAlertText(const std::string& appName,
                                                                      const tw::BuildResult& result,
                                                                      const std::string& macName) {
  using tw::BuildPhase;
  if (result.phase == BuildPhase::cancelled) return {appName + " was cancelled", macName};
  if (result.phase == BuildPhase::succeeded)
    return {appName + " built successfully", "Tap to install it on this device"};
  // Stays for a result without an error and for errors in phases not named below.
  std::string verb = "built";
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

// Both kinds of push share one error value, so a delivered notification also clears an earlier
// Live Activity failure. Status 410 without a reason gives "Live Activity push failed: status
// 410"; with a reason, the reason replaces the status in the text, while the log has both.
void RelayTransport::notePushResult(int status, const std::optional<std::string>& reason, const std::string& label) {
  if (status == 200) {
    pushError.set(std::nullopt);
    return;
  }
  pushError.set(label + " push failed: " + (reason ? *reason : "status " + std::to_string(status)));
  Logger::relay().error("{} push failed: {} {}", label, status, reason.value_or(""));
}

}  // namespace lark

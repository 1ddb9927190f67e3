/*
 * Serves one device over its channel: takes the hello, answers requests and forwards the events of
 * the builds the device follows. The event loop reads the channel's stream and handles a hello on
 * the spot, while each other message gets its own coroutine, so a slow request does not hold up
 * the next one. Requests need a stored hello and a living host, and their answers carry the
 * request's envelope id. The followed set links the two directions: starting, watching or
 * cancelling a build adds to it, and forwarding the result removes the entry. Session state is
 * touched on the main loop.
 */
#include "LarkspireServer/Sessions/DeviceSession.hpp"

#include <boost/asio/post.hpp>

#include "LarkspireServer/Builds/BuildHistoryStore.hpp"
#include "LarkspireServer/Builds/BuildService.hpp"
#include "TidewellKit/Support/UnicodeText.hpp"
#include "LarkspireServer/Catalog/DeviceResolver.hpp"
#include "LarkspireServer/Catalog/ProjectStore.hpp"
#include "LarkspireServer/Host/Bundle.hpp"
#include "LarkspireServer/Host/Logger.hpp"
#include "LarkspireServer/Sessions/PairedDeviceStore.hpp"
#include "Platform/ComputerName.hpp"
#include "Platform/FileSystem.hpp"
#include "TidewellKit/Models/TWJSON.hpp"

namespace lark {

namespace asio = boost::asio;
using tw::ProtocolErrorCode;
using tw::TWMessage;
using Kind = tw::TWMessageKind;

namespace {

// Text lengths a hello may have, in user-perceived characters.
struct LengthRule {
  // Both bounds are inclusive.
  std::size_t min;
  std::size_t max;
};
constexpr LengthRule installationIDLength{1, 128};
constexpr LengthRule modelLength{1, 64};
constexpr LengthRule osVersionLength{1, 32};
constexpr LengthRule appVersionLength{0, 64};
constexpr LengthRule deviceNameLength{0, 128};
constexpr LengthRule notificationTokenLength{0, 200};

bool fits(std::string_view text, LengthRule rule) {
  // More bytes than the limit can still be few enough characters; fewer bytes never are too many.
  if (text.size() < rule.min) return false;
  // The count decides, not the bytes: a model of 64 characters with four bytes each has 256 bytes
  // and still fits the limit of 64.
  auto count = tw::unicode::characterCount(text);
  return count >= rule.min && count <= rule.max;
}

// An absent text passes, but a present one has to meet both bounds, even if it is empty.
bool fitsIfPresent(const std::optional<std::string>& text, LengthRule rule) { return !text || fits(*text, rule); }

bool helloFieldsFit(const tw::Hello& hello) {
  return fits(hello.installationID, installationIDLength) && fits(hello.model, modelLength) &&
         fits(hello.osVersion, osVersionLength) && fits(hello.appVersion, appVersionLength) &&
         fitsIfPresent(hello.deviceName, deviceNameLength) &&
         fitsIfPresent(hello.notificationToken, notificationTokenLength);
}

std::string unknownBuildText(const tw::Uuid& id) { return "Unknown build " + id.string() + "."; }

// Kinds that only the Mac sends; a device that sends one is told so.
bool isSentByMac(Kind kind) {
  // A new kind that the Mac sends has to be added here as well; otherwise the default makes
  // dispatch() drop it without an answer.
  switch (kind) {
    case Kind::helloAck:
    case Kind::projects:
    case Kind::projectIcon:
    case Kind::deviceResolved:
    case Kind::deviceCandidates:
    case Kind::buildAccepted:
    case Kind::buildStatus:
    case Kind::buildFinished:
    case Kind::error:
    case Kind::builds:
    case Kind::ok: return true;
    default: return false;
  }
}

// Takes the host by value, so the coroutine frame keeps it alive although nobody waits for the
// refresh.
tw::Task<void> refreshStaleProjects(std::shared_ptr<DeviceSessionHost> host, double maxAgeSeconds) {
  co_await host->projects().refreshStale(maxAgeSeconds);
}

}  // namespace

std::shared_ptr<DeviceSession> DeviceSession::create(asio::io_context::executor_type mainLoop, std::string deviceID,
                                                     std::shared_ptr<tw::TWChannel> channel, tw::PairKey key,
                                                     std::weak_ptr<DeviceSessionHost> host) {
  return create(mainLoop, std::move(deviceID), std::move(channel), std::move(key), std::move(host), Options{});
}

std::shared_ptr<DeviceSession> DeviceSession::create(asio::io_context::executor_type mainLoop, std::string deviceID,
                                                     std::shared_ptr<tw::TWChannel> channel, tw::PairKey key,
                                                     std::weak_ptr<DeviceSessionHost> host, Options options) {
  auto* session = new DeviceSession(mainLoop, std::move(deviceID), std::move(channel), std::move(key), std::move(host),
                                    std::move(options));
  // Torn down on the main loop, wherever the last reference goes away.
  return std::shared_ptr<DeviceSession>(session, [mainLoop](DeviceSession* s) {
    // Deleting in place is right only on the loop's own thread, because the destructor touches
    // state that the loop uses. From another thread the deletion is queued behind the work already
    // posted.
    if (mainLoop.running_in_this_thread())
      delete s;
    else
      asio::post(mainLoop, [s] { delete s; });
  });
}

// The stream is taken from the member channel_, since the parameter has been moved from by then.
// This needs channel_ to be declared before events_ in the class, because members are initialized
// in declaration order.
DeviceSession::DeviceSession(asio::io_context::executor_type mainLoop, std::string deviceID,
                             std::shared_ptr<tw::TWChannel> channel, tw::PairKey key,
                             std::weak_ptr<DeviceSessionHost> host, Options options)
    : mainLoop_(mainLoop),
      deviceID_(std::move(deviceID)),
      channel_(std::move(channel)),
      key_(std::move(key)),
      host_(std::move(host)),
      events_(channel_->events()),
      options_(std::move(options)) {}

DeviceSession::~DeviceSession() {
  // The event loop holds the session only weakly; without this it would wait on a stream that
  // nobody ends once the channel has gone with the session.
  events_.cancel();
}

// ---- lifecycle ------------------------------------------------------------------------------------

void DeviceSession::start() {
  // The order of the two tests matters: a start after stop() returns before it marks the session
  // as started. The exchange lets only the first of several calls go on.
  if (stopped_ || started_.exchange(true)) return;
  // A stop() from now on ends the loop through its stream, even before the loop's first step.
  auto loop = eventLoop(weak_from_this(), events_);
  asio::co_spawn(mainLoop_, std::move(loop), [](std::exception_ptr) {});
  // The channel starts last, when the loop that reads its events has already been spawned.
  channel_->start();
}

void DeviceSession::stop() {
  // Set first, so a later start() does nothing. Requests that are already running are not
  // cancelled here; each holds the session until it ends.
  stopped_ = true;
  events_.cancel();
  channel_->cancel();
}

// The loop owns its copy of the stream and holds the session weakly, so waiting for the next event
// does not keep the session alive.
tw::Task<void> DeviceSession::eventLoop(std::weak_ptr<DeviceSession> weak, tw::AsyncStream<tw::TWChannelEvent> events) {
  for (;;) {
    std::optional<tw::TWChannelEvent> event;
    try {
      event = co_await events.next();
    } catch (...) {
      co_return;  // cancelled, or the channel ended with an error
    }
    if (!event) co_return;
    // The lock lasts for one event only. If the session has gone, the event is dropped, and the
    // cancelled stream then ends the loop.
    if (auto self = weak.lock()) self->handleEvent(*event);
  }
}

void DeviceSession::handleEvent(const tw::TWChannelEvent& event) {
  if (auto* message = event.get<tw::TWChannelEvent::Message>()) {
    const auto& envelope = message->envelope;
    if (auto* hello = envelope.message.payloadIf<Kind::hello>()) {
      // Within this step, so every request read after it finds it stored.
      handleHello(*hello, envelope.id);
      return;
    }
    // The coroutine gets a strong reference, so the session outlives its event for as long as the
    // request waits. Several requests can run at once and finish in a different order, which is
    // why the answers carry the envelope's id.
    auto task = handleRequest(shared_from_this(), envelope);
    // The kind is copied for the log line, because the envelope belongs to the event and may be
    // gone when the request ends. A cancellation is a normal end and is not logged.
    asio::co_spawn(mainLoop_, std::move(task), [kind = envelope.message.kind()](std::exception_ptr error) {
      if (error && !tw::isCancellation(error))
        Logger::relay().error("A {} request ended with an error: {}", tw::rawValue(kind), tw::describe(error));
    });
    return;
  }
  if (auto* invalid = event.get<tw::TWChannelEvent::InvalidMessage>()) {
    Logger::relay().error("Invalid message from a device: {}", invalid->reason);
    replyError(ProtocolErrorCode::invalidMessage, invalid->reason, invalid->id);
  }
  // waiting, undeliverable, closed, ready, notPaired: retiring a session is the relay host's business.
}

// ---- hello ----------------------------------------------------------------------------------------

void DeviceSession::handleHello(const tw::Hello& hello, const tw::Uuid& envelopeID) {
  const auto version = tw::Tidewell::protocolVersion;
  // Checked before the field lengths, so a device with another version learns which side to update
  // instead of reading "Invalid hello.". If the Mac spoke version 3, a hello with 2 would name the
  // iPhone and one with 4 the Mac.
  if (hello.protocolVersion != version) {
    auto whose = hello.protocolVersion < version ? "iPhone" : "Mac";
    replyError(ProtocolErrorCode::unsupportedVersion,
               "Protocol version " + std::to_string(hello.protocolVersion) +
                   " is not supported; the Mac speaks version " + std::to_string(version) + ". Update the app on the " +
                   whose + ".",
               envelopeID);
    return;
  }
  if (!helloFieldsFit(hello)) {
    replyError(ProtocolErrorCode::invalidMessage, "Invalid hello.", envelopeID);
    return;
  }
  // Stored only after both checks, so a refused hello leaves an earlier accepted one in force.
  // From here on handleRequest() lets requests through.
  hello_ = hello;
  auto host = host_.lock();
  std::optional<tw::DeviceInfo> device;
  // Without a host the hello is still acknowledged, but with an empty host id and no device.
  if (host) {
    host->devices().touch(deviceID_, hello);
    device = host->resolver().deviceInfo(hello.installationID);
  }
  noteDeviceName(device);
  const auto* identity = host ? host->identity() : nullptr;
  tw::HelloAck ack{.hostID = identity ? identity->id() : std::string(),
                   .hostName = hostName(),
                   .serverVersion = serverVersion(),
                   .protocolVersion = version,
                   .device = device};
  reply(TWMessage::helloAck(std::move(ack)), envelopeID);
}

void DeviceSession::noteDeviceName(const std::optional<tw::DeviceInfo>& device) {
  if (!device || device->name.empty()) return;
  auto host = host_.lock();
  if (!host) return;
  auto& store = host->devices();
  // A name that is already stored is not written again. This matters because each accepted hello,
  // resolved device and started build comes through here.
  if (auto record = store.device(deviceID_); record && record->deviceName == device->name) return;
  store.setDeviceName(deviceID_, device->name);
}

// ---- requests -------------------------------------------------------------------------------------

tw::Task<void> DeviceSession::handleRequest(std::shared_ptr<DeviceSession> self, tw::TWEnvelope envelope) {
  // The request holds the host from here to its answer; a host that is gone gets no answer.
  auto host = self->host_.lock();
  // The answer is left out on purpose, since each request below needs the host's stores.
  if (!host) co_return;
  if (!self->hello_) {
    self->replyError(ProtocolErrorCode::helloRequired, "Send hello first.", envelope.id);
    co_return;
  }
  // The request works with this hello even when a newer one arrives while it waits.
  auto hello = *self->hello_;
  // dispatch() runs on a plain this pointer. The self parameter in this frame keeps the session
  // alive until the wait below is over.
  auto task = self->dispatch(std::move(host), std::move(hello), std::move(envelope));
  co_await std::move(task);
}

tw::Task<void> DeviceSession::dispatch(std::shared_ptr<DeviceSessionHost> host, tw::Hello hello,
                                       tw::TWEnvelope envelope) {
  // A reference into the envelope is enough, because the envelope lives in this coroutine's frame
  // until the waiting handler has finished.
  const auto& message = envelope.message;
  const auto id = envelope.id;
  // The requests that wait; the others answer within this step.
  std::optional<tw::Task<void>> waiting;
  switch (message.kind()) {
    case Kind::hello: handleHello(message.payload<Kind::hello>(), id); co_return;
    case Kind::listProjects: listProjects(host, id); co_return;
    case Kind::getProjectIcon: getProjectIcon(*host, message.payload<Kind::getProjectIcon>(), id); co_return;
    case Kind::resolveDevice: waiting.emplace(resolveDevice(std::move(host), std::move(hello), id)); break;
    case Kind::selectDevice:
      waiting.emplace(selectDevice(std::move(host), std::move(hello), message.payload<Kind::selectDevice>(), id));
      break;
    case Kind::listBuilds: listBuilds(*host, id); co_return;
    case Kind::deleteBuildApp:
      waiting.emplace(deleteBuildApp(std::move(host), message.payload<Kind::deleteBuildApp>(), id));
      break;
    case Kind::startBuild:
      waiting.emplace(startBuild(std::move(host), std::move(hello), message.payload<Kind::startBuild>(), id));
      break;
    case Kind::cancelBuild: cancelBuild(*host, message.payload<Kind::cancelBuild>(), id); co_return;
    case Kind::watchBuild: watchBuild(*host, message.payload<Kind::watchBuild>(), id); co_return;
    case Kind::setActivityToken: setActivityToken(*host, message.payload<Kind::setActivityToken>(), id); co_return;
    default: break;
  }
  if (waiting) {
    // Handlers that wait are created in the switch and awaited in this one place; leaving out this
    // step would drop the request, as nothing else runs the task.
    co_await std::move(*waiting);
    co_return;
  }
  // Other kinds that the switch does not handle get no answer.
  if (isSentByMac(message.kind()))
    replyError(ProtocolErrorCode::invalidMessage,
               "\u201C" + std::string(tw::rawValue(message.kind())) + "\u201D is sent by the Mac, not by clients.", id);
}

void DeviceSession::listProjects(const std::shared_ptr<DeviceSessionHost>& host, const tw::Uuid& requestID) {
  // The answer shows the catalog as it is now, before the refresh below has begun, so the device
  // does not wait for a scan of its projects.
  tw::ProjectList list{.projects = host->projects().catalog(), .updatedAt = options_.now()};
  reply(TWMessage::projects(std::move(list)), requestID);
  // Not waited for: a refresh that changes the catalog reaches the devices through the host's broadcast.
  auto refresh = refreshStaleProjects(host, options_.staleProjectAgeSeconds);
  // The detached token drops an error from the refresh; the request has been answered by then.
  asio::co_spawn(mainLoop_, std::move(refresh), asio::detached);
}

void DeviceSession::getProjectIcon(DeviceSessionHost& host, const tw::ProjectIconRequest& request,
                                   const tw::Uuid& requestID) {
  auto& projects = host.projects();
  auto project = projects.project(request.projectID);
  std::optional<std::string> png;
  // An unknown project, a project without an icon hash and a file that cannot be read all leave
  // this empty and share the one notFound answer.
  if (project && project->iconHash) png = platform::readFile(projects.iconURL(*project));
  if (!png) {
    replyError(ProtocolErrorCode::notFound, "No app icon is known for this project yet.", requestID);
    return;
  }
  // The bytes exist only if the project and its hash do, so both can be used here without another
  // test.
  tw::ProjectIcon icon{
      .projectID = request.projectID, .iconHash = *project->iconHash, .png = tw::Bytes(png->begin(), png->end())};
  reply(TWMessage::projectIcon(std::move(icon)), requestID);
}

tw::Task<void> DeviceSession::resolveDevice(std::shared_ptr<DeviceSessionHost> host, tw::Hello hello,
                                            tw::Uuid requestID) {
  // Read before the wait, so the answer gives the availability at the time of the request.
  const bool available = host->cloudDeployAvailable();
  auto task = host->resolver().resolve(std::move(hello));
  auto resolution = co_await std::move(task);
  if (auto* resolved = std::get_if<DeviceResolver::Resolved>(&resolution)) {
    noteDeviceName(resolved->device);
    tw::DeviceResolved answer{
        .device = resolved->device, .autoMatched = resolved->autoMatched, .cloudDeployAvailable = available};
    reply(TWMessage::deviceResolved(std::move(answer)), requestID);
    co_return;
  }
  // What is not Resolved is taken to be Candidates. A third outcome would make std::get throw and
  // leave the request without an answer, so it would need its own branch.
  auto& candidates = std::get<DeviceResolver::Candidates>(resolution);
  tw::DeviceCandidates answer{.candidates = std::move(candidates.candidates),
                              .reason = std::move(candidates.reason),
                              .cloudDeployAvailable = available};
  reply(TWMessage::deviceCandidates(std::move(answer)), requestID);
}

tw::Task<void> DeviceSession::selectDevice(std::shared_ptr<DeviceSessionHost> host, tw::Hello hello,
                                           tw::SelectDevice request, tw::Uuid requestID) {
  auto task = host->resolver().select(request.udid, std::move(hello));
  auto device = co_await std::move(task);
  if (!device) {
    replyError(ProtocolErrorCode::unknownDevice, "This Mac does not know a device with UDID " + request.udid + ".",
               requestID);
    co_return;
  }
  // Has to come before the answer is built, which moves the device away.
  noteDeviceName(device);
  tw::DeviceResolved answer{
      .device = std::move(*device), .autoMatched = false, .cloudDeployAvailable = host->cloudDeployAvailable()};
  reply(TWMessage::deviceResolved(std::move(answer)), requestID);
}

void DeviceSession::listBuilds(DeviceSessionHost& host, const tw::Uuid& requestID) {
  tw::BuildList list;
  for (const auto& [id, summary] : host.history().summaries()) list.builds.push_back(summary);
  // The summaries are copied in the order of their map, so the sort is what puts the newest build
  // first.
  sortSummariesNewestFirst(list.builds);
  reply(TWMessage::builds(std::move(list)), requestID);
}

tw::Task<void> DeviceSession::deleteBuildApp(std::shared_ptr<DeviceSessionHost> host, tw::BuildReference request,
                                             tw::Uuid requestID) {
  const auto buildID = request.buildID;
  // Refused before anything is deleted when the history has no such build.
  if (!host->history().summary(buildID)) {
    replyError(ProtocolErrorCode::unknownBuild, unknownBuildText(buildID), requestID);
    co_return;
  }
  std::optional<std::string> failure;
  try {
    auto task = host->deleteArtifacts(buildID);
    co_await std::move(task);
  } catch (const tw::BuildError& e) {
    // Both handlers only record the text, so the failures share one answer: a BuildError gives its
    // summary, anything else its description. After a failure the summary is not marked as
    // deleted.
    failure = e.summary;
  } catch (...) {
    failure = tw::describe(std::current_exception());
  }
  if (failure) {
    replyError(ProtocolErrorCode::internalError, "Could not delete the app: " + *failure, requestID);
    co_return;
  }
  // The summary may have left the history while the deletion ran.
  auto& history = host->history();
  auto& summaries = history.summaries();
  auto found = summaries.find(buildID);
  if (found != summaries.end()) found->second.submission.appDeleted = true;
  history.save();
  tw::BuildList list;
  // If the summary has left the history, the device still gets an answer, with an empty list.
  if (found != summaries.end()) list.builds.push_back(found->second);
  reply(TWMessage::builds(std::move(list)), requestID);
}

tw::Task<void> DeviceSession::startBuild(std::shared_ptr<DeviceSessionHost> host, tw::Hello hello,
                                         tw::StartBuild request, tw::Uuid requestID) {
  using tw::RequestedDeployMode;
  const auto mode = request.deployMode;
  auto& resolver = host->resolver();
  auto device = resolver.deviceInfo(hello.installationID);
  // The resolver is asked only when no device is known yet and the mode may need one. A remote
  // build goes on without it.
  if (!device && mode != RequestedDeployMode::remote) {
    auto task = resolver.resolve(hello);
    auto resolution = co_await std::move(task);
    if (auto* resolved = std::get_if<DeviceResolver::Resolved>(&resolution)) device = resolved->device;
  }
  noteDeviceName(device);
  // Only the local mode insists on a device; the remaining modes continue and leave the device
  // fields unset.
  if (!device && mode == RequestedDeployMode::local) {
    replyError(ProtocolErrorCode::deviceNotResolved,
               "The Mac does not know which device you are. Send resolveDevice (and selectDevice) first.", requestID);
    co_return;
  }

  auto& builds = host->builds();
  auto& history = host->history();
  // A proposed id is taken only while nothing else uses it.
  auto buildID = tw::Uuid::random();
  // An id held by a job or by the history is not reused. The random one then stands, and the
  // device learns the id in force from the buildAccepted answer.
  if (request.buildID && !builds.job(*request.buildID) && !history.summary(*request.buildID))
    buildID = *request.buildID;

  const auto record = host->devices().device(deviceID_);
  std::string originName;
  // The origin's name comes from the pairing record if there is one, with the device's own name
  // before the record's. Without a record the hello supplies its device name, or else the model.
  if (record)
    originName = record->deviceName ? *record->deviceName : record->name;
  else
    originName = hello.deviceName ? *hello.deviceName : hello.model;
  BuildRequest buildRequest;
  buildRequest.id = buildID;
  buildRequest.projectID = request.projectID;
  buildRequest.scheme = request.scheme;
  buildRequest.configuration = request.configuration;
  buildRequest.deployMode = mode;
  // A remote build carries no target device, even when the resolver knows one.
  if (device && mode != RequestedDeployMode::remote) {
    buildRequest.deviceUDID = device->udid;
    buildRequest.deviceName = device->name;
  }
  buildRequest.isForVisionPro = tw::VisionPro::isModel(hello.model);
  buildRequest.origin = BuildOrigin::device(std::move(originName));
  buildRequest.createdAt = options_.now();

  std::shared_ptr<BuildJob> job;
  std::optional<tw::ErrorPayload> refusal;
  try {
    auto task = builds.submit(std::move(buildRequest));
    // Other events can run during this wait, so the session's and host's state may differ
    // afterwards.
    job = co_await std::move(task);
  } catch (const tw::BuildError& e) {
    // A BuildError is reported as an invalid request with the error attached, so the device can
    // show its details. Any other exception becomes an internal error with a description only.
    refusal = tw::ErrorPayload(ProtocolErrorCode::invalidRequest, e.summary, e);
  } catch (...) {
    refusal = tw::ErrorPayload(ProtocolErrorCode::internalError, tw::describe(std::current_exception()));
  }
  if (refusal) {
    replyError(refusal->code, refusal->message, requestID, refusal->buildError);
    co_return;
  }

  // One step from here to the answer: the owner and the followed entry exist before the device
  // holds the build's id.
  host->registerBuild(*job, deviceID_, hello, mode);
  // Needed before the reply, because forward() sends nothing for a build that is not in this set.
  // A co_await added between here and the reply would let build events reach the device before it
  // knows the id.
  followedBuilds_.insert(job->id);
  std::string starter;
  // The record is read again, since it may have changed or gone while the submission waited.
  if (auto owner = host->devices().device(deviceID_))
    starter = owner->deviceName ? *owner->deviceName : owner->name;
  else
    starter = hello.model;
  Logger::relay().info("Build {} started by {}", job->id.string(), starter);
  // A job without a queue position is reported as position 0.
  tw::BuildAccepted accepted{.buildID = job->id, .queuePosition = job->status->queuePosition.value_or(0)};
  reply(TWMessage::buildAccepted(accepted), requestID);
}

void DeviceSession::cancelBuild(DeviceSessionHost& host, const tw::BuildReference& request, const tw::Uuid& requestID) {
  auto& builds = host.builds();
  if (!builds.job(request.buildID)) {
    replyError(ProtocolErrorCode::unknownBuild, unknownBuildText(request.buildID), requestID);
    return;
  }
  // Followed, so that the device is sent the result.
  followedBuilds_.insert(request.buildID);
  // Comes after the insert: if cancelling finishes the build at once, forward() already finds the
  // entry and can send the result.
  builds.cancel(request.buildID);
  // The job is looked up again after the cancellation, so the answer is the result if the build
  // has ended by then and its latest status otherwise.
  reply(currentStatus(request.buildID), requestID);
}

void DeviceSession::watchBuild(DeviceSessionHost& host, const tw::BuildReference& request, const tw::Uuid& requestID) {
  auto job = host.builds().job(request.buildID);
  if (!job) {
    replyError(ProtocolErrorCode::unknownBuild, unknownBuildText(request.buildID), requestID);
    return;
  }
  // A finished build is not followed, because no further event would remove the entry. Its result
  // goes out in the reply.
  if (!job->isFinished()) followedBuilds_.insert(request.buildID);
  reply(currentStatus(request.buildID), requestID);
}

void DeviceSession::setActivityToken(DeviceSessionHost& host, const tw::ActivityToken& request,
                                     const tw::Uuid& requestID) {
  // The host gets this session's device id along with the token and decides whether the build
  // belongs to the device. A refusal is answered as an unknown build.
  if (host.setActivityToken(request.token, request.buildID, deviceID_)) {
    reply(TWMessage::ok(), requestID);
    return;
  }
  replyError(ProtocolErrorCode::unknownBuild, "This device did not start build " + request.buildID.string() + ".",
             requestID);
}

tw::TWMessage DeviceSession::currentStatus(const tw::Uuid& buildID) const {
  if (auto host = host_.lock()) {
    if (auto job = host->builds().job(buildID)) {
      // The result is tested first, so a finished job is reported as finished and not with its
      // last status.
      if (const auto& result = *job->result) return TWMessage::buildFinished(*result);
      return TWMessage::buildStatus(tw::BuildStatusUpdate(*job->status));
    }
  }
  // Reached when the host has gone or no longer has the job. The callers send this value as it is,
  // so the device still gets an answer.
  return TWMessage::error(tw::ErrorPayload(ProtocolErrorCode::unknownBuild, unknownBuildText(buildID)));
}

// ---- build events ---------------------------------------------------------------------------------

void DeviceSession::forward(const BuildEvent& event, bool ownerOnline) {
  if (const auto* status = event.statusValue()) {
    // A status that comes while the owner is offline is skipped, but the build stays followed, so
    // later events are sent once the device is back.
    if (ownerOnline && followedBuilds_.count(status->buildID))
      sendUnasked(TWMessage::buildStatus(tw::BuildStatusUpdate(*status)));
    return;
  }
  // What is not a status is taken to be a result and used without a null test, so a new kind of
  // event has to be handled above this line.
  const auto* result = event.finishedValue();
  // No longer followed either way: a device that was offline asks for the result itself.
  const bool followed = followedBuilds_.erase(result->buildID) > 0;
  // A device that was offline gets nothing here and its entry is gone; a later watchBuild then
  // returns the result for as long as the host keeps the job.
  if (followed && ownerOnline) sendUnasked(TWMessage::buildFinished(*result));
}

// ---- sending --------------------------------------------------------------------------------------

void DeviceSession::reply(tw::TWMessage message, std::optional<tw::Uuid> requestID) {
  // The request's id goes with the message, so the device can match the answer to its question.
  channel_->send(std::move(message), requestID);
}

void DeviceSession::replyError(tw::ProtocolErrorCode code, std::string message, std::optional<tw::Uuid> requestID,
                               std::optional<tw::BuildError> buildError) {
  reply(TWMessage::error(tw::ErrorPayload(code, std::move(message), std::move(buildError))), requestID);
}

// Sent without a request id, which sets a build event apart from an answer.
void DeviceSession::sendUnasked(tw::TWMessage message) { channel_->send(std::move(message), std::nullopt); }

std::string DeviceSession::hostName() const {
  // A function given in the options takes precedence over the platform's name; serverVersion()
  // chooses in the same way.
  return options_.computerName ? options_.computerName() : platform::computerName();
}

std::string DeviceSession::serverVersion() const {
  return options_.serverVersion ? options_.serverVersion() : appVersionString();
}

}  // namespace lark

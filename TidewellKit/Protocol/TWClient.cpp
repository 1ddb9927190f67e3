/*
 * Runs the device's side of the protocol over one channel, turning envelopes and events into
 * awaitable requests. connect() starts a pump that reads channel events on a strand, waits for
 * `ready` and then exchanges hello for helloAck. Each request stores a waiter under its envelope
 * id, and a reply, failure, time-out or close takes it out and resumes it. Messages that answer no
 * waiting request go to the update stream. The waiter tables, deadlines and flags are touched on
 * the strand only, which is why the public calls hop onto it first.
 */
#include "TidewellKit/Protocol/TWClient.hpp"

#include "TidewellKit/Support/Async.hpp"
#include "TidewellKit/Support/Log.hpp"

namespace tw {

// Named locals: see TidewellKit/Support/Async.hpp (g++ 12).

namespace {

constexpr const char* notPairedText =
    "This Mac does not know this device. Both must be signed in to iCloud with the same Apple Account.";

// How the client's waiters wait: answered on the strand, by their reply, their time-out or the
// close, each exactly once (a waiter leaves its table before it is answered). The caller's
// cancellation does not reach the strand (runOn forwards none), so nothing else ends them.
constexpr WaitRule answered{.handoff = Handoff::posted, .cancel = OnCancel::ignored};

// Now plus `timeout`, at most the clock's last time point (a time-out that never ends).
ContinuousClock::time_point deadlineAfter(std::chrono::nanoseconds timeout) {
  const auto now = ContinuousClock::now();
  // Compares with the room left rather than adding first, as the sum could overflow. A timeout of
  // nanoseconds::max() exceeds that room and gives the last time point.
  if (timeout > ContinuousClock::time_point::max() - now) return ContinuousClock::time_point::max();
  return now + timeout;
}

}  // namespace

// ---- ClientError ----

TWClient::ClientError::ClientError(Case c, std::string description, std::optional<std::string> detail,
                                   std::optional<ErrorPayload> payload)
    : Error(std::move(description)), case_(c), detail_(std::move(detail)), payload_(std::move(payload)) {}

// With the reason "offline" the text reads "Could not connect to the Mac (offline). Check the
// internet connection." The text is finished before the reason is moved into the detail.
TWClient::ClientError TWClient::ClientError::connectionTimedOut(std::optional<std::string> lastReason) {
  std::string text = "Could not connect to the Mac";
  if (lastReason) text += " (" + *lastReason + ")";
  text += ". Check the internet connection.";
  return ClientError(Case::connectionTimedOut, std::move(text), std::move(lastReason));
}

TWClient::ClientError TWClient::ClientError::connectionClosed(std::optional<std::string> reason) {
  std::string text = reason ? "Connection closed: " + *reason : std::string("Connection closed.");
  return ClientError(Case::connectionClosed, std::move(text), std::move(reason));
}

TWClient::ClientError TWClient::ClientError::timedOut(std::string kind) {
  // kind is copied into the detail: the order in which arguments are evaluated is unspecified, so
  // a move could empty it before the text is built.
  return ClientError(Case::timedOut, "Timed out waiting for " + kind + ".", kind);
}

TWClient::ClientError TWClient::ClientError::unexpectedReply(std::string text) {
  return ClientError(Case::unexpectedReply, "Unexpected reply: " + text + ".", text);
}

TWClient::ClientError TWClient::ClientError::remote(ErrorPayload payload) {
  // For example "No such build (unknownBuild)": the peer's message, then the wire name of its
  // code.
  std::string text = payload.message + " (" + std::string(rawValue(payload.code)) + ")";
  return ClientError(Case::remote, std::move(text), std::nullopt, std::move(payload));
}

TWClient::ClientError TWClient::ClientError::notConnected() {
  return ClientError(Case::notConnected, "Not connected.", std::nullopt);
}

TWClient::ClientError TWClient::ClientError::peerOffline() {
  return ClientError(Case::peerOffline, "The Mac is offline. Open Larkspire on the Mac and try again.", std::nullopt);
}

TWClient::ClientError TWClient::ClientError::notPaired() {
  return ClientError(Case::notPaired, notPairedText, std::nullopt);
}

std::optional<bool> TWClient::DeviceResolution::cloudDeployAvailable() const {
  // One generic visitor serves both alternatives, so each must keep a member of this name and
  // type.
  return std::visit([](const auto& payload) { return payload.cloudDeployAvailable; }, value);
}

// ---- construction ----

std::shared_ptr<TWClient> TWClient::create(std::shared_ptr<TWChannel> channel, Executor executor) {
  return create(std::move(channel), std::move(executor), Timeouts{});
}

std::shared_ptr<TWClient> TWClient::create(std::shared_ptr<TWChannel> channel, Executor executor, Timeouts timeouts) {
  // The client must be owned by a shared_ptr, because connect() and request() call
  // shared_from_this() and the pump and timers hold weak pointers.
  return std::shared_ptr<TWClient>(new TWClient(std::move(channel), std::move(executor), timeouts));
}

TWClient::TWClient(std::shared_ptr<TWChannel> channel, Executor executor, Timeouts timeouts)
    : connection_(std::move(channel)),
      // A reply resumes its request from the pump's step on this strand: handed off, it runs next
      // on the same thread instead of waking another.
      strand_(makeHandoffStrand(executor)),
      timeouts_(timeouts),
      requestTimer_(strand_) {}

// Only asks the channel to end. The waiters fail later, when the pump handles the resulting
// `closed`.
void TWClient::disconnect() { connection_->cancel(); }

// ---- connect ----

Task<HelloAck> TWClient::connect(Hello hello, Duration timeout) {
  // Held in this coroutine's frame, so the client outlives the work that uses a bare `this` on the
  // strand.
  auto self = shared_from_this();
  auto call = self->connectOnStrand(std::move(hello), timeout);
  co_return co_await runOn(self->strand_, std::move(call));
}

Task<HelloAck> TWClient::connectOnStrand(Hello hello, Duration timeout) {
  // The pump starts once; a later connect() goes on with the same event stream.
  if (!pumpStarted_) startPump();
  co_await waitUntilReady(timeout);
  TWMessage greeting = TWMessage::hello(std::move(hello));
  // The hello gets the full timeout again after the wait for readiness: with 10 seconds, connect()
  // may take up to about 20.
  TWMessage reply = co_await requestOnStrand(std::move(greeting), timeout);
  if (auto ack = reply.payloadIf<TWMessage::Kind::helloAck>()) co_return *ack;
  throw ClientError::unexpectedReply(std::string(rawValue(reply.kind())));
}

void TWClient::startPump() {
  pumpStarted_ = true;
  auto events = connection_->events();
  // The pump runs on the strand, so each event is handled there, one at a time, in arrival order.
  // It holds the client weakly: a released client's events are drained and dropped until the end.
  asio::co_spawn(
      strand_,
      [weak = weak_from_this(), events]() -> Task<void> {
        try {
          while (auto event = co_await events.next()) {
            // Locked for one event at a time, so a pump that is waiting does not keep the client
            // alive.
            if (auto self = weak.lock()) self->handleEvent(*event);
          }
        } catch (const std::exception& e) {
          // A channel ends its stream after `closed`; an error end is not expected.
          log::kitRelay().warn("Channel events ended with an error: {}", e.what());
        }
      },
      asio::detached);
  // Started last, after the stream has been taken and its reader set up.
  connection_->start();
}

Task<void> TWClient::waitUntilReady(Duration timeout) {
  if (isReady_) co_return;
  if (closedReason_) throw ClientError::connectionClosed(*closedReason_);

  // Names this caller's waiter, so that its timer fails this one and not another connect() waiting
  // alongside.
  const std::uint64_t token = nextReadyToken_++;
  ContinuousTimer timer(strand_);
  timer.expires_after(timeout);
  timer.async_wait([weak = weak_from_this(), token](boost::system::error_code ec) {
    if (ec) return;  // cancelled while asleep
    if (auto self = weak.lock())
      self->failReadiness(token, std::make_exception_ptr(ClientError::connectionTimedOut(self->lastWaitingReason_)));
  });

  auto store = [this, token](Waiter waiter) { readyWaiters_.emplace(token, std::move(waiter)); };
  Outcome outcome = co_await bridge<Outcome>(std::move(store), answered);
  // A handler already queued still runs without an error code; failReadiness() then finds the
  // token gone.
  timer.cancel();
  if (outcome.error) std::rethrow_exception(outcome.error);
}

// Answers one waiter, but giving up the channel ends the connection for any other caller still
// waiting.
void TWClient::failReadiness(std::uint64_t token, std::exception_ptr error) {
  if (auto node = readyWaiters_.extract(token)) node.mapped().resume(Outcome{.error = error});
  // Not ready by now: give the channel up. The `closed` it reports closes the client.
  if (!isReady_) connection_->cancel();
}

// ---- requests ----

Task<TWMessage> TWClient::request(TWMessage message, Duration timeout) {
  auto self = shared_from_this();
  auto call = self->requestOnStrand(std::move(message), timeout);
  co_return co_await runOn(self->strand_, std::move(call));
}

Task<TWMessage> TWClient::requestOnStrand(TWMessage message, Duration timeout) {
  // Refused at once instead of queued: with no link there would be nothing to answer it but the
  // time-out.
  if (!isReady_) throw ClientError::notConnected();

  // The reply names this id in its replyTo, which is how handleEvent() finds the waiter. The
  // envelope stays in the frame while the lambda refers to it.
  TWEnvelope envelope{.id = Uuid::random(), .replyTo = std::nullopt, .message = std::move(message)};
  const Deadline deadline = deadlineAfter(timeout);

  // Stored and sent in one step on the strand, so the time-out, which runs there too, always finds
  // the waiter stored.
  auto storeAndSend = [this, &envelope, deadline](Waiter waiter) {
    pending_.emplace(envelope.id, Pending{std::move(waiter), deadline, std::string(rawValue(envelope.message.kind()))});
    // Deadline and id together make the entry, so two requests due at the same moment keep one
    // each.
    deadlines_.emplace(deadline, envelope.id);
    armRequestTimer();
    connection_->send(envelope);
  };
  Outcome outcome = co_await bridge<Outcome>(std::move(storeAndSend), answered);
  if (outcome.error) std::rethrow_exception(outcome.error);
  // An error reply becomes an exception here, so the typed calls below need only look for the
  // reply kinds they expect.
  if (auto error = outcome.message->payloadIf<TWMessage::Kind::error>()) throw ClientError::remote(*error);
  co_return std::move(*outcome.message);
}

// Gives an empty waiter for an id that is not waiting, which callers test before resuming.
TWClient::Waiter TWClient::takePending(const Uuid& id) {
  auto node = pending_.extract(id);
  if (!node) return {};
  // Removed along with the request, so the two tables stay in step.
  deadlines_.erase({node.mapped().deadline, id});
  return std::move(node.mapped().waiter);
}

void TWClient::armRequestTimer() {
  if (deadlines_.empty()) return;
  const Deadline earliest = deadlines_.begin()->first;
  // One timer serves all requests. Armed for second 10, it stays as it is for a deadline at 30 but
  // is set again for one at 5; moving it cancels the earlier wait, whose handler returns on its
  // error code.
  if (requestTimerArmedFor_ && *requestTimerArmedFor_ <= earliest) return;
  requestTimerArmedFor_ = earliest;
  requestTimer_.expires_at(earliest);
  requestTimer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;  // armed again for an earlier deadline, or the client is gone
    if (auto self = weak.lock()) self->expireRequests();
  });
}

void TWClient::expireRequests() {
  // Cleared first, or armRequestTimer() at the end would take the time just passed for an armed
  // timer and set nothing.
  requestTimerArmedFor_.reset();
  const Deadline now = ContinuousClock::now();
  // Takes every deadline up to and including now. If the request the timer was set for has been
  // answered meanwhile, the loop may find nothing due.
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    const Uuid id = deadlines_.begin()->second;
    auto node = pending_.extract(id);
    deadlines_.erase(deadlines_.begin());
    if (node)
      node.mapped().waiter.resume(Outcome{.error = std::make_exception_ptr(ClientError::timedOut(node.mapped().kind))});
  }
  // Sets the timer for the earliest request left, or leaves it idle when there is none.
  armRequestTimer();
}

// Does nothing when the request has already been answered or has timed out.
void TWClient::failPending(const Uuid& id, std::exception_ptr error) {
  if (auto waiter = takePending(id)) waiter.resume(Outcome{.error = error});
}

Task<ProjectList> TWClient::listProjects() {
  TWMessage message = TWMessage::listProjects();
  TWMessage reply = co_await request(std::move(message), timeouts_.listProjects);
  // A reply of any other kind is an error that carries that kind's name.
  if (auto list = reply.payloadIf<TWMessage::Kind::projects>()) co_return *list;
  throw ClientError::unexpectedReply(std::string(rawValue(reply.kind())));
}

Task<ProjectIcon> TWClient::projectIcon(Uuid projectID) {
  TWMessage message = TWMessage::getProjectIcon(ProjectIconRequest{.projectID = projectID});
  TWMessage reply = co_await request(std::move(message), timeouts_.projectIcon);
  if (auto icon = reply.payloadIf<TWMessage::Kind::projectIcon>()) co_return *icon;
  throw ClientError::unexpectedReply(std::string(rawValue(reply.kind())));
}

Task<TWClient::DeviceResolution> TWClient::resolveDevice() {
  TWMessage message = TWMessage::resolveDevice();
  TWMessage reply = co_await request(std::move(message), timeouts_.resolveDevice);
  // Both kinds are valid answers: a device already settled, or a list to choose from through
  // selectDevice().
  if (auto resolved = reply.payloadIf<TWMessage::Kind::deviceResolved>()) co_return DeviceResolution{{*resolved}};
  if (auto candidates = reply.payloadIf<TWMessage::Kind::deviceCandidates>()) co_return DeviceResolution{{*candidates}};
  throw ClientError::unexpectedReply(std::string(rawValue(reply.kind())));
}

Task<DeviceResolved> TWClient::selectDevice(std::string udid) {
  TWMessage message = TWMessage::selectDevice(SelectDevice{.udid = std::move(udid)});
  TWMessage reply = co_await request(std::move(message), timeouts_.selectDevice);
  if (auto resolved = reply.payloadIf<TWMessage::Kind::deviceResolved>()) co_return *resolved;
  throw ClientError::unexpectedReply(std::string(rawValue(reply.kind())));
}

Task<BuildAccepted> TWClient::startBuild(StartBuild request) {
  TWMessage message = TWMessage::startBuild(std::move(request));
  // `this->` is needed because the parameter hides the method of the same name.
  TWMessage reply = co_await this->request(std::move(message), timeouts_.startBuild);
  if (auto accepted = reply.payloadIf<TWMessage::Kind::buildAccepted>()) co_return *accepted;
  throw ClientError::unexpectedReply(std::string(rawValue(reply.kind())));
}

// Hands back whatever reply comes, without checking its kind, so the caller must inspect it; an
// error reply still throws.
Task<TWMessage> TWClient::cancelBuild(Uuid buildID) {
  TWMessage message = TWMessage::cancelBuild(BuildReference{.buildID = buildID});
  co_return co_await request(std::move(message), timeouts_.cancelBuild);
}

Task<TWMessage> TWClient::watchBuild(Uuid buildID) {
  TWMessage message = TWMessage::watchBuild(BuildReference{.buildID = buildID});
  co_return co_await request(std::move(message), timeouts_.watchBuild);
}

// ---- channel events ----

void TWClient::handleEvent(const TWChannelEvent& event) {
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, TWChannelEvent::Waiting>) {
          // Only remembered: readiness and the requests in flight stay as they are.
          lastWaitingReason_ = e.reason;
        } else if constexpr (std::is_same_v<E, TWChannelEvent::Message>) {
          const TWEnvelope& envelope = e.envelope;
          if (envelope.replyTo) {
            // Taking the waiter out means that a second reply with the same replyTo finds none and
            // goes to the updates.
            if (auto waiter = takePending(*envelope.replyTo)) {
              waiter.resume(Outcome{.message = envelope.message});
              return;
            }
          }
          // Unprompted, late or duplicate: the caller that asked is no longer waiting.
          updates_.yield(envelope.message);
        } else if constexpr (std::is_same_v<E, TWChannelEvent::InvalidMessage>) {
          // The reply that failed to decode names its request by replyTo; its own id is the Mac's
          // fresh id and never matches a waiting request.
          if (e.replyTo) failPending(*e.replyTo, std::make_exception_ptr(ClientError::unexpectedReply(e.reason)));
        } else if constexpr (std::is_same_v<E, TWChannelEvent::Undeliverable>) {
          // Here the event's own id is the request's, since it names an envelope sent from this
          // side.
          failPending(e.id, std::make_exception_ptr(ClientError::peerOffline()));
        } else if constexpr (std::is_same_v<E, TWChannelEvent::Closed>) {
          // Falls back on the last waiting reason, because a time-out in connect() cancels the
          // channel and that close carries no error.
          std::optional<std::string> reason = e.error ? e.error : lastWaitingReason_;
          closedReason_ = reason;
          closeWith(std::make_exception_ptr(ClientError::connectionClosed(reason)));
        } else if constexpr (std::is_same_v<E, TWChannelEvent::Ready>) {
          isReady_ = true;
          // Emptied before anyone is resumed, so the loop runs over a table nobody else can
          // change.
          auto waiters = std::exchange(readyWaiters_, {});
          for (auto& [token, waiter] : waiters) waiter.resume(Outcome{});
        } else if constexpr (std::is_same_v<E, TWChannelEvent::NotPaired>) {
          closedReason_ = std::optional<std::string>(notPairedText);
          // Comes before cancel(), so the waiters learn that the device is not paired; the
          // `closed` that follows finds the tables empty.
          closeWith(std::make_exception_ptr(ClientError::notPaired()));
          connection_->cancel();
        }
      },
      event.value);
}

void TWClient::closeWith(std::exception_ptr error) {
  // Lowered first, so a request made from now on throws notConnected instead of joining a table
  // that has been emptied.
  isReady_ = false;
  auto waiters = std::exchange(readyWaiters_, {});
  for (auto& [token, waiter] : waiters) waiter.resume(Outcome{.error = error});
  auto pending = std::exchange(pending_, {});
  // An already armed timer may still fire, but it then finds no deadlines.
  deadlines_.clear();
  for (auto& [id, request] : pending) request.waiter.resume(Outcome{.error = error});
  updates_.finish();
}

}  // namespace tw

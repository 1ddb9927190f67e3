/*
 * Keeps a WebSocket session to the relay going and serves callers over it. Public operations hop
 * onto strand_, where the state, the socket and the tables of waiters are used, so they need no
 * lock. runLoop repeats connectOnce with a growing pause; connectOnce logs in, sends the watch
 * list and passes frames to handleFrame until something throws. Callers who wait are parked on
 * one-shots, which setState, answerPush, teardown or a timer settles.
 */
#include "TidewellKit/Relay/RelayConnection.hpp"

#include "TidewellKit/Relay/RelayFrames.hpp"
#include "TidewellKit/Support/Async.hpp"
#include "TidewellKit/Support/Hash.hpp"
#include "TidewellKit/Support/Log.hpp"
#include "TidewellKit/Support/WithTimeout.hpp"

namespace tw {

namespace {

namespace rf = relayframes;
using Json = nlohmann::json;

spdlog::logger& logger() { return log::kitRelay(); }

// The pong handler of one ping is taken at most once: the one-shot keeps the first report.
Task<void> awaitPong(std::shared_ptr<WebSocketTask> socket) {
  // Captured by value below, so a pong that comes after the time-out still finds a live object
  // when this coroutine is gone.
  OneShot<std::exception_ptr> pong;
  socket->sendPing([pong](std::exception_ptr error) { pong.set(error); });
  // Ends with Cancelled when the time-out wins the race.
  if (auto error = co_await pong.wait()) std::rethrow_exception(error);
}

RelayConnection::ConnectionError timedOutError() { return RelayConnection::ConnectionError::timedOut(); }

}  // namespace

// ---- errors ----

std::size_t RelayConnection::State::hash() const noexcept {
  std::size_t seed = std::hash<int>{}(static_cast<int>(case_));
  if (case_ == Case::failed) hashCombine(seed, std::hash<std::string>{}(text_));
  return seed;
}

RelayConnection::ConnectionError RelayConnection::ConnectionError::protocolViolation(std::string text) {
  // Composed first, because the next line moves text away. "expected challenge" becomes
  // "Unexpected answer from the server: expected challenge".
  std::string message = "Unexpected answer from the server: " + text;
  return ConnectionError(Case::protocolViolation, std::move(text), std::move(message));
}

RelayConnection::ConnectionError RelayConnection::ConnectionError::notConnected() {
  return ConnectionError(Case::notConnected, {}, "Not connected. Check the internet connection.");
}

RelayConnection::ConnectionError RelayConnection::ConnectionError::timedOut() {
  return ConnectionError(Case::timedOut, {}, "The connection timed out. Check the internet connection.");
}

// ---- helper tasks ----

TaskGroup::Handle RelayConnection::startHelper(Task<void> task, TaskGroup::Done done) {
  // Bound to no executor of the connection: a strand of its own.
  return tasks_.spawn(asio::make_strand(background_), std::move(task), std::move(done));
}

// ---- construction and public operations ----

RelayConnection::RelayConnection(Executor background, std::string url, RelayIdentity identity,
                                 std::shared_ptr<WebSocketSession> session, Timings timings)
    : url_(std::move(url)),
      identity_(std::move(identity)),
      background_(background),
      // The socket lives on this strand too (see connectOnce), so what the pool's threads hand to
      // either runs on the handing thread next.
      strand_(makeHandoffStrand(background)),
      session_(std::move(session)),
      timings_(timings) {}

// The operations call shared_from_this, which works only on an object that a shared_ptr owns.
std::shared_ptr<RelayConnection> RelayConnection::create(Executor background, std::string url, RelayIdentity identity,
                                                         std::shared_ptr<WebSocketSession> session, Timings timings) {
  return std::make_shared<RelayConnection>(std::move(background), std::move(url), std::move(identity),
                                           std::move(session), timings);
}

Task<RelayConnection::State> RelayConnection::state() {
  // Keeps the connection alive while the call waits for the strand, even if the caller drops its
  // own reference.
  auto self = shared_from_this();
  auto fn = [self]() -> Task<State> { co_return self->state_; };
  co_return co_await runOn(strand_, std::move(fn));
}

Task<void> RelayConnection::send(std::string to, std::string ref, Bytes data) {
  auto self = shared_from_this();
  auto fn = [self, to = std::move(to), ref = std::move(ref), data = std::move(data)] {
    // Throws notConnected unless the session is logged in. A write that fails later is only
    // logged, so the caller does not hear of it.
    self->sendFrame(rf::sendFrame(to, ref, data));
  };
  co_await callOn(strand_, std::move(fn));
}

Task<void> RelayConnection::watch(std::vector<std::string> ids) {
  auto self = shared_from_this();
  auto fn = [self, ids = std::move(ids)]() mutable -> Task<void> {
    // Ids beyond the limit are cut from the end without an error.
    if (ids.size() > maximumWatched) ids.resize(maximumWatched);
    // Replaces the whole list, and does so before sending, because connectOnce reads watched_
    // after each login.
    self->watched_ = std::move(ids);
    try {
      self->sendFrame(rf::watchFrame(self->watched_));
    } catch (...) {
      // Not connected: the list goes out at the next login.
    }
    co_return;
  };
  co_await runOn(strand_, std::move(fn));
}

Task<void> RelayConnection::waitUntilConnected(std::chrono::nanoseconds timeout) {
  auto self = shared_from_this();
  auto fn = [self, timeout] { return self->doWaitUntilConnected(timeout); };
  co_await runOn(strand_, std::move(fn));
}

// Starts the run loop if none is running, then returns at once when connected or parks a waiter
// under a random id. A failed attempt does not end the wait, since the loop goes on trying;
// connecting, the timer or a cancellation does.
Task<void> RelayConnection::doWaitUntilConnected(std::chrono::nanoseconds timeout) {
  if (!runner_) startRunner();
  if (state_.isConnected()) co_return;
  auto id = Uuid::random();
  Waiter waiter;
  stateWaiters_.emplace(id, waiter);
  auto timer = startHelper(expireAfter(weak_from_this(), timeout, [id](RelayConnection& c) {
    // Whoever removes the entry settles the waiter. Once setState has emptied the table, the timer
    // finds nothing here and does nothing.
    auto it = c.stateWaiters_.find(id);
    if (it != c.stateWaiters_.end()) {
      auto waiter = it->second;
      c.stateWaiters_.erase(it);
      waiter.set(std::make_exception_ptr(ConnectionError::timedOut()));
    }
  }));
  std::exception_ptr outcome;
  try {
    outcome = co_await waiter.wait();
  } catch (...) {
    // Cancelled while waiting: the entry must go as well, or the table would keep a waiter that
    // nobody reads.
    stateWaiters_.erase(id);
    timer.cancel();
    throw;
  }
  timer.cancel();
  // Null is what setState sets on connecting; anything else is the time-out from the timer.
  if (outcome) std::rethrow_exception(outcome);
}

Task<void> RelayConnection::start() {
  auto self = shared_from_this();
  auto fn = [self]() -> Task<void> {
    // A second start does nothing while runner_ is set, so two loops never compete for the socket;
    // stop() clears it for a later start.
    if (!self->runner_) self->startRunner();
    co_return;
  };
  co_await runOn(strand_, std::move(fn));
}

void RelayConnection::startRunner() {
  // The run loop holds the connection: it runs until stop().
  auto self = shared_from_this();
  runner_ = tasks_.spawn(strand_, [self] { return self->runLoop(); });
}

Task<void> RelayConnection::stop() {
  auto self = shared_from_this();
  auto fn = [self]() -> Task<void> {
    if (self->runner_) {
      // With the runner cancelled, runLoop takes the error from the closed socket as its end and
      // does not retry.
      self->runner_->cancel();
      self->runner_.reset();
    }
    if (self->task_) {
      self->task_->cancel(goingAway);
      self->task_.reset();
    }
    // The cancelled loop leaves without reporting a state, so it is set here. It also keeps
    // teardown from reporting a lost connection, which it does only while the state is still
    // connected.
    self->setState(State::idle());
    co_return;
  };
  co_await runOn(strand_, std::move(fn));
}

Task<void> RelayConnection::checkAlive(std::chrono::nanoseconds timeout) {
  auto self = shared_from_this();
  auto fn = [self, timeout]() -> Task<void> {
    // Without a logged-in session there is nothing to test. Otherwise the call returns once the
    // ping task is started and does not wait for its outcome.
    if (!self->state_.isConnected() || !self->task_) co_return;
    self->startHelper(checkAliveTask(self->task_, timeout));
  };
  co_await runOn(strand_, std::move(fn));
}

Task<void> RelayConnection::checkAliveTask(std::shared_ptr<WebSocketTask> socket, std::chrono::nanoseconds timeout) {
  try {
    co_await ping(socket, timeout);
  } catch (...) {
    if (isCancellation(std::current_exception())) co_return;  // the connection went meanwhile
    logger().info("Relay connection did not answer a ping, reconnecting");
    // The socket this ping went out on, never a newer one.
    socket->cancel(goingAway);
  }
}

Task<RelayPushResult> RelayConnection::push(RelayPush push) {
  auto self = shared_from_this();
  auto fn = [self, push = std::move(push)]() mutable { return self->doPush(std::move(push)); };
  co_return co_await runOn(strand_, std::move(fn));
}

// Failures come back as a result with 0 and a reason, not as an exception; only a cancelled wait
// throws. Steps: check the payload, send, store a waiter under ref, then wait for the answer, the
// timer or the end of the session.
Task<RelayPushResult> RelayConnection::doPush(RelayPush push) {
  Json payload;
  try {
    payload = rf::parse(std::string_view(reinterpret_cast<const char*>(push.payload.data()), push.payload.size()));
  } catch (...) {
    co_return RelayPushResult{0, "InvalidPayload"};
  }
  // Valid JSON is not enough: [1] or 3 parses but is refused, as the payload must be an object.
  if (!payload.is_object()) co_return RelayPushResult{0, "InvalidPayload"};

  // From here to storing the waiter nothing suspends, so no answer can come before it is stored.
  auto ref = Uuid::random().string();
  try {
    sendFrame(rf::pushFrame(ref, push, std::move(payload)));
  } catch (...) {
    co_return RelayPushResult{0, "NotConnected"};
  }
  OneShot<RelayPushResult> waiter;
  // The session number lets teardown end just the pushes that went out on its own socket.
  pendingPushes_.emplace(ref, PendingPush{waiter, sessionGeneration_});
  auto timer = startHelper(expireAfter(weak_from_this(), timings_.pushTimeout, [ref](RelayConnection& c) {
    c.answerPush(ref, RelayPushResult{0, "Timeout"});
  }));

  RelayPushResult answer;
  try {
    answer = co_await waiter.wait();
  } catch (...) {
    pendingPushes_.erase(ref);
    timer.cancel();
    throw;
  }
  timer.cancel();
  co_return answer;
}

// Sleeps away from the connection's strand and enters it only to run expire. The weak reference
// keeps a long time-out from holding the connection alive. A timer that fires just as the answer
// arrives changes nothing, because the callbacks given here look up their entry first.
Task<void> RelayConnection::expireAfter(std::weak_ptr<RelayConnection> weak, std::chrono::nanoseconds timeout,
                                        std::function<void(RelayConnection&)> expire) {
  try {
    co_await sleepOnContinuousClock(timeout);
  } catch (...) {
    co_return;  // cancelled: the answer came first
  }
  auto self = weak.lock();
  if (!self) co_return;
  auto fn = [self, expire = std::move(expire)]() -> Task<void> {
    expire(*self);
    co_return;
  };
  co_await runOn(self->strand_, std::move(fn));
}

void RelayConnection::answerPush(const std::string& ref, RelayPushResult result) {
  auto it = pendingPushes_.find(ref);
  // The first answer wins: a reply after the time-out, or one with an unknown ref, is dropped
  // here.
  if (it == pendingPushes_.end()) return;
  // Copied out, since erasing the entry destroys the waiter stored in it.
  auto waiter = it->second.waiter;
  pendingPushes_.erase(it);
  waiter.set(std::move(result));
}

// ---- the run loop and one session ----

Task<void> RelayConnection::runLoop() {
  auto wait = timings_.firstRetryWait;
  for (;;) {
    if (co_await isCancelled()) co_return;
    // Passed by reference because connectOnce ends by throwing and so cannot return it.
    bool reachedConnected = false;
    std::exception_ptr failure;
    try {
      co_await connectOnce(reachedConnected);
    } catch (...) {
      failure = std::current_exception();
    }
    // Asked again before any report, so that a stopped loop does not overwrite the idle state with
    // failed.
    if (co_await isCancelled()) co_return;

    // connectOnce has no normal way out, so failure is set whenever this line is reached.
    auto description = describe(failure);
    logger().error("Relay connection: {}", description);
    setState(State::failed(description));
    // A session that logged in resets the back-off: a connection that was up for days comes back
    // after the first wait, not after the longest.
    if (reachedConnected) wait = timings_.firstRetryWait;
    try {
      co_await sleepOnContinuousClock(wait);
    } catch (...) {
      // A cancelled sleep just ends early; the loop sees the cancellation.
    }
    // With a first wait of 1 s and a longest of 30 s, say, repeated failures pause for 1, 2, 4, 8,
    // 16, 30 and again 30 s.
    wait = std::min(wait * 2, timings_.longestRetryWait);
  }
}

Task<void> RelayConnection::connectOnce(bool& reachedConnected) {
  // Numbers this session, so that teardown can tell its own pushes and state from those of a newer
  // one.
  const auto session = ++sessionGeneration_;
  if (state_.kind() != State::Case::connecting) setState(State::connecting());
  // On the connection's own strand: a received frame reaches handleFrame, and a frame sent goes to
  // the wire, without a hand-off between two strands.
  auto socket = session_->webSocketTask(url_, maximumMessageSize, strand_);
  // Set before the login, yet the public operations cannot slip a frame in: their sendFrame
  // refuses until the state is connected. The login frames use the overload that takes the socket.
  task_ = socket;
  socket->resume();

  TaskGroup::Handle keepAliveTask;
  std::exception_ptr failure;
  try {
    // The challenge and the answer to it each get a full loginTimeout, so a slow login may take up
    // to two of them in waiting for frames.
    auto challenge = co_await receiveFrame(socket, timings_.loginTimeout);
    auto nonce = rf::challengeNonce(challenge);
    if (!nonce) throw ConnectionError::protocolViolation("expected challenge");
    auto signature = identity_.authSignature(*nonce);
    const auto publicKeys = identity_.publicKeys();
    const Json auth = rf::authFrame(publicKeys.signing, signature);
    co_await sendFrame(auth, socket);

    auto answer = co_await receiveFrame(socket, timings_.loginTimeout);
    if (!rf::isAuthOK(answer)) throw ConnectionError::protocolViolation("authentication refused");
    setState(State::connected());
    // Any failure from here on is the loss of a working session, and runLoop then starts again
    // from the shortest wait.
    reachedConnected = true;

    if (!watched_.empty()) {
      const Json watch = rf::watchFrame(watched_);
      co_await sendFrame(watch, socket);
    }

    // The watcher drops the socket when a ping fails; the pending receive then ends the session.
    keepAliveTask = startHelper(keepAlive(socket, timings_), [socket](std::exception_ptr e) {
      if (e) socket->cancel(goingAway);
    });
    for (;;) {
      // No time-out here, as a quiet session is normal; the keep-alive pings are what finds a dead
      // one.
      auto frame = co_await receiveFrame(socket, std::nullopt);
      handleFrame(frame);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Also reached after a failed login, when the handle is still empty.
  keepAliveTask.cancel();
  teardown(socket, session);
  std::rethrow_exception(failure);
}

Task<Json> RelayConnection::receiveFrame(std::shared_ptr<WebSocketTask> socket,
                                         std::optional<std::chrono::nanoseconds> timeout) {
  // Two statements, not ?: (TidewellKit/Support/Async.hpp).
  WebSocketMessage message;
  if (timeout)
    message = co_await withTimeout(*timeout, socket->receive(), timedOutError);
  else
    message = co_await socket->receive();
  // Each throw in this method ends the session when it reaches connectOnce, so one malformed frame
  // costs the connection.
  if (message.kind == WebSocketMessage::Kind::other) throw ConnectionError::protocolViolation("unknown frame");
  Json frame = rf::parse(message.data);  // text and binary alike
  if (!frame.is_object()) throw ConnectionError::protocolViolation("frame is not an object");
  co_return frame;
}

void RelayConnection::handleFrame(const Json& frame) {
  auto incoming = rf::decodeIncoming(frame);
  // A frame that decodes to nothing is skipped and the session goes on.
  if (!incoming) return;
  std::visit(
      [this](auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, rf::MessageFrame>) {
          events_.yield(Message{std::move(f.from), std::move(f.data)});
        } else if constexpr (std::is_same_v<F, rf::PresenceFrame>) {
          events_.yield(Presence{std::move(f.id), f.online});
        } else if constexpr (std::is_same_v<F, rf::UndeliverableFrame>) {
          events_.yield(Undeliverable{std::move(f.ref), std::move(f.to)});
        } else if constexpr (std::is_same_v<F, rf::PushResultFrame>) {
          answerPush(f.ref, std::move(f.result));
        } else {
          logger().error("Relay error: {}", f.message);
          // Ends the push at once with the server's text instead of leaving it to the time-out.
          if (f.ref) answerPush(*f.ref, RelayPushResult{0, f.message});
        }
      },
      *incoming);
}

void RelayConnection::sendFrame(const Json& frame) {
  if (!state_.isConnected() || !task_) throw ConnectionError::notConnected();
  auto text = rf::serialize(frame);
  // The callback holds nothing of the connection, so it may run after the connection is gone.
  task_->send(std::move(text), [](std::exception_ptr error) {
    if (error) logger().error("Relay send failed: {}", describe(error));
  });
}

// Skips the check for connected, which the login could not pass, and waits until the socket
// reports the write, throwing its error.
Task<void> RelayConnection::sendFrame(const Json& frame, std::shared_ptr<WebSocketTask> socket) {
  auto text = rf::serialize(frame);
  Waiter written;
  socket->send(std::move(text), [written](std::exception_ptr error) { written.set(error); });
  if (auto error = co_await written.wait()) std::rethrow_exception(error);
}

void RelayConnection::setState(State state) {
  // Repeating the current state neither sends an event nor wakes anyone.
  if (state == state_) return;
  state_ = state;
  events_.yield(state_);
  if (state_.isConnected()) {
    // Taken out before any waiter is set, so the walk does not touch the live table. The clear is
    // needed because a moved-from container has unspecified content.
    auto waiters = std::move(stateWaiters_);
    stateWaiters_.clear();
    for (auto& [id, waiter] : waiters) waiter.set(nullptr);
  }
}

void RelayConnection::teardown(const std::shared_ptr<WebSocketTask>& socket, std::uint64_t session) {
  socket->cancel(goingAway);
  // A newer session may have stored its own socket by now, which must stay.
  if (task_ == socket) task_.reset();
  // Only this session's pushes and state: after a stop and a new start, a newer session may
  // already be running, and its pushes and its connected state are not ours to end.
  for (auto it = pendingPushes_.begin(); it != pendingPushes_.end();) {
    if (it->second.session != session) {
      ++it;
      continue;
    }
    auto waiter = it->second.waiter;
    // erase returns the next entry, so the loop goes on without using the iterator it has just
    // invalidated.
    it = pendingPushes_.erase(it);
    waiter.set(RelayPushResult{0, "Disconnected"});
  }
  // A session that failed during login was never connected and changes nothing here; runLoop
  // reports its reason.
  if (session == sessionGeneration_ && state_.isConnected()) setState(State::failed("Connection lost"));
}

// ---- keep-alive ----

Task<void> RelayConnection::ping(std::shared_ptr<WebSocketTask> socket, std::chrono::nanoseconds timeout) {
  co_await withTimeout(timeout, awaitPong(std::move(socket)), timedOutError);
}

// Ends only by an exception, from a failed ping or a cancellation. The interval counts from the
// last pong: at 20 s, with a pong after 2 s, pings go out 22 s apart.
Task<void> RelayConnection::keepAlive(std::shared_ptr<WebSocketTask> socket, Timings timings) {
  for (;;) {
    co_await sleepOnContinuousClock(timings.keepAliveInterval);
    co_await ping(socket, timings.pingTimeout);
  }
}

}  // namespace tw

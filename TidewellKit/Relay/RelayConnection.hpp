#pragma once
// The client of the relay server: one WebSocket at a time, login by signing the server's
// challenge, opaque data to peers, presence of chosen peers, push requests, keep-alive and
// reconnection with back-off. All state lives on the connection's own strand, and so does its socket.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "TidewellKit/Relay/RelayIdentity.hpp"
#include "TidewellKit/Relay/RelayPush.hpp"
#include "TidewellKit/Relay/WebSocketTask.hpp"
#include "TidewellKit/Support/Async.hpp"
#include "TidewellKit/Support/AsyncStream.hpp"
#include "TidewellKit/Support/Error.hpp"
#include "TidewellKit/Support/Runtime.hpp"
#include "TidewellKit/Support/TaskGroup.hpp"
#include "TidewellKit/Support/Types.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace tw {

// Every duration of the connection; tests shorten them.
struct RelayConnectionTimings {
  std::chrono::nanoseconds loginTimeout = std::chrono::seconds(15);
  std::chrono::nanoseconds firstRetryWait = std::chrono::seconds(1);
  std::chrono::nanoseconds longestRetryWait = std::chrono::seconds(30);
  std::chrono::nanoseconds keepAliveInterval = std::chrono::seconds(25);
  std::chrono::nanoseconds pingTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds pushTimeout = std::chrono::seconds(20);
};

class RelayConnection : public std::enable_shared_from_this<RelayConnection> {
 public:
  class State {
   public:
    enum class Case { idle, connecting, connected, failed };
    State() = default;
    static State idle() { return State(Case::idle, {}); }
    static State connecting() { return State(Case::connecting, {}); }
    static State connected() { return State(Case::connected, {}); }
    static State failed(std::string text) { return State(Case::failed, std::move(text)); }
    Case kind() const { return case_; }
    // The user-facing text of `failed`; empty otherwise.
    const std::string& text() const { return text_; }
    bool isConnected() const { return case_ == Case::connected; }
    friend bool operator==(const State&, const State&) = default;
    // Agrees with equality: the case and, for `failed`, the text.
    std::size_t hash() const noexcept;

   private:
    State(Case c, std::string text) : case_(c), text_(std::move(text)) {}
    Case case_ = Case::idle;
    std::string text_;
  };

  struct Message {
    std::string from;
    Bytes data;
    friend bool operator==(const Message&, const Message&) = default;
  };
  struct Presence {
    std::string id;
    bool online = false;
    friend bool operator==(const Presence&, const Presence&) = default;
  };
  struct Undeliverable {
    std::string ref;
    std::string to;
    friend bool operator==(const Undeliverable&, const Undeliverable&) = default;
  };
  using Event = std::variant<State, Message, Presence, Undeliverable>;

  class ConnectionError : public Error {
   public:
    enum class Case { protocolViolation, notConnected, timedOut };
    static ConnectionError protocolViolation(std::string text);
    static ConnectionError notConnected();
    static ConnectionError timedOut();
    Case kind() const { return case_; }
    // The text carried by protocolViolation.
    const std::string& detail() const { return detail_; }

   private:
    ConnectionError(Case c, std::string detail, std::string message)
        : Error(std::move(message)), case_(c), detail_(std::move(detail)) {}
    Case case_;
    std::string detail_;
  };

  using Timings = RelayConnectionTimings;

  static constexpr std::size_t maximumMessageSize = 1'048'576;
  static constexpr std::size_t maximumWatched = 50;
  static constexpr std::uint16_t goingAway = 1001;

  // `background` is the pool the connection's strand and its helper tasks run on.
  static std::shared_ptr<RelayConnection> create(Executor background, std::string url, RelayIdentity identity,
                                                 std::shared_ptr<WebSocketSession> session, Timings timings = {});

  // Fixed at creation; readable from anywhere.
  const std::string& url() const { return url_; }
  const RelayIdentity& identity() const { return identity_; }
  AsyncStream<Event> events() const { return events_; }

  Task<State> state();
  // Fails with notConnected unless connected; returns once the message is queued on the socket.
  // Fails with WebSocketSendQueueFull when the relay has stopped taking messages: the socket is
  // then dropped, and the connection comes back as after any lost connection.
  Task<void> send(std::string to, std::string ref, Bytes data);
  // Keeps the first 50 ids and sends them when connected; never fails.
  Task<void> watch(std::vector<std::string> ids);
  // Starts the run loop when needed; fails with timedOut when not connected within `timeout`.
  Task<void> waitUntilConnected(std::chrono::nanoseconds timeout);

  Task<void> start();
  Task<void> stop();
  // Tests the socket with a ping in the background and drops it when the ping fails.
  Task<void> checkAlive(std::chrono::nanoseconds timeout);
  // Never fails: every problem is a result with status 0 and a reason.
  Task<RelayPushResult> push(RelayPush push);

  RelayConnection(Executor background, std::string url, RelayIdentity identity,
                  std::shared_ptr<WebSocketSession> session, Timings timings);

 private:
  // Nothing, or the failure; its wait ends when the waiter is cancelled (a time-out cancels the loser).
  using Waiter = OneShot<std::exception_ptr>;
  struct PendingPush {
    OneShot<RelayPushResult> waiter;
    std::uint64_t session;  // the session that sent it: only that one's end answers it
  };

  // Everything below runs on strand_.
  Task<void> runLoop();
  Task<void> connectOnce(bool& reachedConnected);
  Task<nlohmann::json> receiveFrame(std::shared_ptr<WebSocketTask> socket,
                                    std::optional<std::chrono::nanoseconds> timeout);
  void handleFrame(const nlohmann::json& frame);
  void sendFrame(const nlohmann::json& frame);
  Task<void> sendFrame(const nlohmann::json& frame, std::shared_ptr<WebSocketTask> socket);
  void setState(State state);
  void teardown(const std::shared_ptr<WebSocketTask>& socket, std::uint64_t session);
  void startRunner();
  void answerPush(const std::string& ref, RelayPushResult result);
  // A task of the connection's group on a strand of its own.
  TaskGroup::Handle startHelper(Task<void> task, TaskGroup::Done done = {});

  Task<void> doWaitUntilConnected(std::chrono::nanoseconds timeout);
  Task<RelayPushResult> doPush(RelayPush push);

  static Task<void> ping(std::shared_ptr<WebSocketTask> socket, std::chrono::nanoseconds timeout);
  static Task<void> keepAlive(std::shared_ptr<WebSocketTask> socket, Timings timings);
  static Task<void> checkAliveTask(std::shared_ptr<WebSocketTask> socket, std::chrono::nanoseconds timeout);
  // After `timeout` on the continuous clock, runs `expire` on the connection's strand, unless the
  // timer was cancelled first or the connection is gone.
  static Task<void> expireAfter(std::weak_ptr<RelayConnection> weak, std::chrono::nanoseconds timeout,
                                std::function<void(RelayConnection&)> expire);

  const std::string url_;
  const RelayIdentity identity_;
  // Every event is handed over as the strand's last step before it waits on the socket again.
  const AsyncStream<Event> events_{AsyncStream<Event>::Handoff::deferred};
  Executor background_;
  Strand strand_;
  std::shared_ptr<WebSocketSession> session_;
  Timings timings_;

  State state_ = State::idle();
  std::shared_ptr<WebSocketTask> task_;
  std::optional<TaskGroup::Handle> runner_;
  std::vector<std::string> watched_;
  std::map<std::string, PendingPush> pendingPushes_;
  std::map<Uuid, Waiter> stateWaiters_;
  std::uint64_t sessionGeneration_ = 0;
  // The run loop and the helpers: the keep-alive, the time-outs, the checkAlive pings.
  TaskGroup tasks_;
};

}  // namespace tw

template <>
struct std::hash<tw::RelayConnection::State> {
  std::size_t operator()(const tw::RelayConnection::State& s) const noexcept { return s.hash(); }
};

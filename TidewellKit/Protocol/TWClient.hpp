#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "TidewellKit/Protocol/TWChannel.hpp"
#include "TidewellKit/Protocol/TWEnvelope.hpp"
#include "TidewellKit/Support/Async.hpp"
#include "TidewellKit/Support/AsyncStream.hpp"
#include "TidewellKit/Support/ContinuousClock.hpp"
#include "TidewellKit/Support/Error.hpp"
#include "TidewellKit/Support/Runtime.hpp"

namespace tw {

// The device's end of the device protocol, over one channel to one Mac: connects (waits until the
// channel is ready, then says hello), sends requests, matches each reply to its request by the
// reply's replyTo, bounds every request by a time-out on the continuous clock, and passes what the
// Mac sends on its own to `updates`.
//
// All state lives on the client's own strand. The event pump and the time-outs hold the client
// only weakly; every waiter is taken out of its table before it is answered, so it is answered
// exactly once. A closed client stays closed: a new connection needs a new channel and client.
class TWClient : public std::enable_shared_from_this<TWClient> {
 public:
  using Duration = std::chrono::nanoseconds;

  // How long each request with its own operation waits for its reply.
  struct Timeouts {
    Duration listProjects = std::chrono::seconds(30);
    Duration projectIcon = std::chrono::seconds(30);
    Duration resolveDevice = std::chrono::seconds(60);
    Duration selectDevice = std::chrono::seconds(60);
    Duration startBuild = std::chrono::seconds(120);
    Duration cancelBuild = std::chrono::seconds(30);
    Duration watchBuild = std::chrono::seconds(30);
  };

  class ClientError : public Error {
   public:
    enum class Case {
      connectionTimedOut,
      connectionClosed,
      timedOut,
      unexpectedReply,
      remote,
      notConnected,
      peerOffline,
      notPaired
    };

    static ClientError connectionTimedOut(std::optional<std::string> lastReason);
    static ClientError connectionClosed(std::optional<std::string> reason);
    static ClientError timedOut(std::string kind);
    static ClientError unexpectedReply(std::string text);
    static ClientError remote(ErrorPayload payload);
    static ClientError notConnected();
    static ClientError peerOffline();
    static ClientError notPaired();

    Case kind() const { return case_; }
    // The last waiting text, the close reason, the request's kind or the unexpected reply's text.
    const std::optional<std::string>& detail() const { return detail_; }
    // The Mac's error, for `remote`.
    const std::optional<ErrorPayload>& payload() const { return payload_; }
    const std::string& errorDescription() const { return message(); }

   private:
    ClientError(Case c, std::string description, std::optional<std::string> detail,
                std::optional<ErrorPayload> payload = std::nullopt);
    Case case_;
    std::optional<std::string> detail_;
    std::optional<ErrorPayload> payload_;
  };

  // The answer to resolveDevice(): the Mac picked the device, or the user has to choose.
  struct DeviceResolution {
    enum class Case { resolved, candidates };
    std::variant<DeviceResolved, DeviceCandidates> value;

    Case kind() const { return static_cast<Case>(value.index()); }
    std::optional<bool> cloudDeployAvailable() const;
  };

  // Keeps the channel and makes `updates`; touches the channel only on the first connect.
  // The client's strand runs over `executor`.
  static std::shared_ptr<TWClient> create(std::shared_ptr<TWChannel> channel, Executor executor);
  static std::shared_ptr<TWClient> create(std::shared_ptr<TWChannel> channel, Executor executor, Timeouts timeouts);

  // The unsolicited messages from the Mac; one stream, for one reader; ends when the client closes.
  AsyncStream<TWMessage> updates() const { return updates_; }

  // Starts reading the channel (first call only), waits up to `timeout` for readiness, then says
  // hello and waits up to `timeout` again for the reply: up to twice `timeout` in all.
  Task<HelloAck> connect(Hello hello, Duration timeout);
  // Cancels the channel; the `closed` it then reports closes the client.
  void disconnect();

  Task<ProjectList> listProjects();
  Task<ProjectIcon> projectIcon(Uuid projectID);
  Task<DeviceResolution> resolveDevice();
  Task<DeviceResolved> selectDevice(std::string udid);
  Task<BuildAccepted> startBuild(StartBuild request);
  // The build's state after the cancel request, whatever kind of reply it is.
  Task<TWMessage> cancelBuild(Uuid buildID);
  Task<TWMessage> watchBuild(Uuid buildID);
  // Sends one request and waits for its reply; an `error` reply fails with `remote`.
  Task<TWMessage> request(TWMessage message, Duration timeout);

 private:
  // What a waiter is answered with: a reply or a failure.
  struct Outcome {
    std::exception_ptr error;
    std::optional<TWMessage> message;
  };
  using Waiter = Resumer<Outcome>;
  using Deadline = ContinuousClock::time_point;
  struct Pending {
    Waiter waiter;
    Deadline deadline;
    std::string kind;  // of the request, for its time-out
  };

  TWClient(std::shared_ptr<TWChannel> channel, Executor executor, Timeouts timeouts);

  // These run on the strand.
  Task<HelloAck> connectOnStrand(Hello hello, Duration timeout);
  Task<void> waitUntilReady(Duration timeout);
  Task<TWMessage> requestOnStrand(TWMessage message, Duration timeout);
  void startPump();
  void failReadiness(std::uint64_t token, std::exception_ptr error);
  // Removes the request's waiter and its deadline; empty when it is no longer waiting.
  Waiter takePending(const Uuid& id);
  // The request timer: armed for the earliest deadline; when it fires, every request whose
  // deadline has passed times out.
  void armRequestTimer();
  void expireRequests();
  void handleEvent(const TWChannelEvent& event);
  void closeWith(std::exception_ptr error);
  // Fails the waiter under `id`, if one is still there.
  void failPending(const Uuid& id, std::exception_ptr error);

  const std::shared_ptr<TWChannel> connection_;
  Strand strand_;
  const Timeouts timeouts_;
  std::unordered_map<Uuid, Pending> pending_;
  // The deadlines of the requests in `pending_`. One timer serves them all, so a request that is
  // answered leaves the timer alone: cancelling a timer wakes a thread of the pool for nothing.
  std::set<std::pair<Deadline, Uuid>> deadlines_;
  ContinuousTimer requestTimer_;
  std::optional<Deadline> requestTimerArmedFor_;
  // Readiness waiters by token. Each connect that finds the channel not ready yet waits here; a
  // `ready` answers all of them, a close fails all of them, a time-out fails its own.
  std::map<std::uint64_t, Waiter> readyWaiters_;
  std::uint64_t nextReadyToken_ = 0;
  bool isReady_ = false;
  // Set once the channel closed or the Mac said it does not know this device; holds the reason.
  std::optional<std::optional<std::string>> closedReason_;
  bool pumpStarted_ = false;
  const AsyncStream<TWMessage> updates_;
  std::optional<std::string> lastWaitingReason_;
};

}  // namespace tw

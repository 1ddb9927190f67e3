#pragma once
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "LarkspireServer/Builds/BuildEvent.hpp"
#include "LarkspireServer/Sessions/DeviceSessionHost.hpp"
#include "TidewellKit/Models/DeviceInfo.hpp"
#include "TidewellKit/Protocol/TWChannel.hpp"
#include "TidewellKit/Protocol/TWEnvelope.hpp"
#include "TidewellKit/Relay/PairKey.hpp"
#include "TidewellKit/Support/Runtime.hpp"
#include "TidewellKit/Support/Types.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace lark {

// The Mac's side of the conversation with one paired device: reads the events of the device's
// channel in arrival order, checks and answers its hello, answers every later request, and sends
// the status and result of the builds the device follows.
//
// Lives on the main loop: every call but stop() is made there, and the session is destroyed there. The relay
// host creates it, starts it, stops it and forwards it the events of the builds its device owns;
// the session holds the host only weakly and drops a request without an answer when the host is
// gone. The event loop holds the session weakly too; each request runs in a task of its own that
// holds the session (and the host) until it has answered, so requests that wait (device
// resolution, build submission, iCloud deletion) are overtaken by later ones and replies may leave
// in another order than the requests came. Nothing here throws to the caller; every failure of a
// request becomes its error reply.
class DeviceSession : public std::enable_shared_from_this<DeviceSession> {
 public:
  struct Options {
    // The wall clock for answers' dates and build requests.
    std::function<tw::Date()> now = [] { return std::chrono::system_clock::now(); };
    // This Mac's name in the hello answer; empty: the platform's computer name.
    std::function<std::string()> computerName;
    // The application's version text in the hello answer; empty: the bundle's version text.
    std::function<std::string()> serverVersion;
    // Projects inspected longer ago than this are inspected again after a project list request.
    double staleProjectAgeSeconds = 60;
  };

  // A session that reads nothing yet: no hello, nothing followed, no task. `mainLoop` runs it.
  static std::shared_ptr<DeviceSession> create(boost::asio::io_context::executor_type mainLoop, std::string deviceID,
                                               std::shared_ptr<tw::TWChannel> channel, tw::PairKey key,
                                               std::weak_ptr<DeviceSessionHost> host);
  static std::shared_ptr<DeviceSession> create(boost::asio::io_context::executor_type mainLoop, std::string deviceID,
                                               std::shared_ptr<tw::TWChannel> channel, tw::PairKey key,
                                               std::weak_ptr<DeviceSessionHost> host, Options options);
  ~DeviceSession();
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  // Starts the event loop, then the channel (which reports `ready` at once when it can carry
  // envelopes). Once; a stopped session is not started again.
  void start();
  // Ends the event loop and cancels the channel. Safe from any thread and at any time: before
  // start(), before the loop's first step, twice, or while the channel is ending the session; the
  // session stays stopped. Requests in flight run to their end; the cancelled channel drops their
  // answers.
  void stop();

  // A build event of a build this session's device owns; `ownerOnline` tells whether the device is
  // online at the relay. Sends `buildStatus` or `buildFinished` (unasked) while the device follows
  // the build; a finished build is no longer followed, whether or not it was sent.
  void forward(const BuildEvent& event, bool ownerOnline);
  // Records the name of the Mac-known device on this device's paired record when it differs.
  void noteDeviceName(const std::optional<tw::DeviceInfo>& device);
  // The message that describes the build now: `buildFinished`, `buildStatus`, or an `unknownBuild`
  // error when the host is gone or the build service does not know the build.
  tw::TWMessage currentStatus(const tw::Uuid& buildID) const;

  // The device's peer id, fixed at creation.
  const std::string& deviceID() const { return deviceID_; }
  // The channel as given; the relay host keeps its own typed reference to route packets into it.
  const std::shared_ptr<tw::TWChannel>& channel() const { return channel_; }
  const tw::PairKey& key() const { return key_; }
  // The last valid hello; absent until one arrived.
  const std::optional<tw::Hello>& hello() const { return hello_; }
  const std::set<tw::Uuid>& followedBuilds() const { return followedBuilds_; }

 private:
  DeviceSession(boost::asio::io_context::executor_type mainLoop, std::string deviceID,
                std::shared_ptr<tw::TWChannel> channel, tw::PairKey key, std::weak_ptr<DeviceSessionHost> host,
                Options options);

  static tw::Task<void> eventLoop(std::weak_ptr<DeviceSession> weak, tw::AsyncStream<tw::TWChannelEvent> events);
  void handleEvent(const tw::TWChannelEvent& event);
  void handleHello(const tw::Hello& hello, const tw::Uuid& envelopeID);
  // Runs in a task of its own that holds the session.
  static tw::Task<void> handleRequest(std::shared_ptr<DeviceSession> self, tw::TWEnvelope envelope);
  tw::Task<void> dispatch(std::shared_ptr<DeviceSessionHost> host, tw::Hello hello, tw::TWEnvelope envelope);

  // The requests; each answers exactly once.
  void listProjects(const std::shared_ptr<DeviceSessionHost>& host, const tw::Uuid& requestID);
  void getProjectIcon(DeviceSessionHost& host, const tw::ProjectIconRequest& request, const tw::Uuid& requestID);
  tw::Task<void> resolveDevice(std::shared_ptr<DeviceSessionHost> host, tw::Hello hello, tw::Uuid requestID);
  tw::Task<void> selectDevice(std::shared_ptr<DeviceSessionHost> host, tw::Hello hello, tw::SelectDevice request,
                              tw::Uuid requestID);
  void listBuilds(DeviceSessionHost& host, const tw::Uuid& requestID);
  tw::Task<void> deleteBuildApp(std::shared_ptr<DeviceSessionHost> host, tw::BuildReference request,
                                tw::Uuid requestID);
  tw::Task<void> startBuild(std::shared_ptr<DeviceSessionHost> host, tw::Hello hello, tw::StartBuild request,
                            tw::Uuid requestID);
  void cancelBuild(DeviceSessionHost& host, const tw::BuildReference& request, const tw::Uuid& requestID);
  void watchBuild(DeviceSessionHost& host, const tw::BuildReference& request, const tw::Uuid& requestID);
  void setActivityToken(DeviceSessionHost& host, const tw::ActivityToken& request, const tw::Uuid& requestID);

  // A reply: a fresh id, replyTo the request's id (absent only for an unreadable request).
  void reply(tw::TWMessage message, std::optional<tw::Uuid> requestID);
  void replyError(tw::ProtocolErrorCode code, std::string message, std::optional<tw::Uuid> requestID,
                  std::optional<tw::BuildError> buildError = std::nullopt);
  // A message the device did not ask for: a fresh id, no replyTo.
  void sendUnasked(tw::TWMessage message);
  std::string hostName() const;
  std::string serverVersion() const;

  const boost::asio::io_context::executor_type mainLoop_;
  const std::string deviceID_;
  const std::shared_ptr<tw::TWChannel> channel_;
  const tw::PairKey key_;
  std::optional<tw::Hello> hello_;
  std::set<tw::Uuid> followedBuilds_;
  const std::weak_ptr<DeviceSessionHost> host_;
  // The channel's events as the event loop reads them. stop() ends the loop by cancelling this
  // stream as its consumer, not through an Asio cancellation signal: the stream's cancel is safe
  // from any thread and at any point of the loop's life, even before its first step.
  const tw::AsyncStream<tw::TWChannelEvent> events_;
  const Options options_;
  std::atomic<bool> started_ = false;
  std::atomic<bool> stopped_ = false;
};

}  // namespace lark

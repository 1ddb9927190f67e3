#pragma once
#include <boost/asio/io_context.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "LarkspireServer/Builds/BuildEvent.hpp"
#include "LarkspireServer/Host/Bundle.hpp"
#include "LarkspireServer/Sessions/BuildPushes.hpp"
#include "LarkspireServer/Sessions/DeviceSession.hpp"
#include "LarkspireServer/Sessions/DeviceSessionHost.hpp"
#include "LarkspireServer/Sessions/PairedDevice.hpp"
#include "LarkspireServer/Sessions/PeerAdmission.hpp"
#include "LarkspireServer/Sessions/RelayCloud.hpp"
#include "TidewellKit/Models/PeerRecord.hpp"
#include "TidewellKit/Relay/PairKey.hpp"
#include "TidewellKit/Relay/RelayChannel.hpp"
#include "TidewellKit/Relay/RelayConnection.hpp"
#include "TidewellKit/Relay/RelayIdentity.hpp"
#include "TidewellKit/Relay/RelayPacket.hpp"
#include "TidewellKit/Relay/SharedReplayGuard.hpp"
#include "TidewellKit/Relay/WebSocketTask.hpp"
#include "TidewellKit/Support/ContinuousClock.hpp"
#include "TidewellKit/Support/Observable.hpp"
#include "TidewellKit/Support/Runtime.hpp"
#include "TidewellKit/Support/TaskGroup.hpp"

namespace lark {

class BuildHistoryStore;
class BuildService;
class DeviceResolver;
class PairedDeviceStore;
class ProjectStore;
class UserDefaults;

// The relay host: the Mac's side of the relay. It owns the relay connection and routes every event
// of it: packets and undeliverable notices to the session of their device, presence to
// `onlineDeviceIDs`, its state to `state` and every channel. It keeps one DeviceSession per paired
// device, hands each build event to the device that started the build, and broadcasts the
// catalog. Unknown peers go to its PeerAdmission, the pushes of device builds to its BuildPushes.
//
// Threads: lives on the main loop; every call is made there and its tasks run there. The relay
// connection runs on its own strand; the host reaches it only in tasks and hears from it only
// through its event stream. Nothing is locked.
// Failures: deleteArtifacts fails as DeviceSessionHost says; nothing else throws to its caller:
// problems show in `state`, `pushError` and the log.
// Cancellation: there is no stop. The readers hold the host weakly and are stopped as it goes. The
// lookups, verifications and pushes of its parts hold it strongly, so it cannot go while one runs
// (a remote build's delayed activity end waits up to remoteEndDelay); a notice holds only the
// connection.
class RelayTransport final : public DeviceSessionHost, public std::enable_shared_from_this<RelayTransport> {
 public:
  class State {
   public:
    enum class Kind { failed, stopped, notConfigured, connecting, connected };
    State() = default;
    static State failed(std::string text) { return State(Kind::failed, std::move(text)); }
    static State stopped() { return State(Kind::stopped, {}); }
    static State notConfigured() { return State(Kind::notConfigured, {}); }
    static State connecting() { return State(Kind::connecting, {}); }
    static State connected() { return State(Kind::connected, {}); }
    Kind kind() const { return kind_; }
    // The reason of `failed`; empty otherwise.
    const std::string& text() const { return text_; }
    friend bool operator==(const State&, const State&) = default;

   private:
    State(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_ = Kind::stopped;
    std::string text_;
  };

  using MonotonicClock = tw::ContinuousClock;

  // The relay host that an unfilled build configuration carries; never a usable relay.
  static constexpr const char* placeholderRelayHost = "relay.example.com";
  static constexpr const char* keyFailurePrefix = "The device keys could not be loaded: ";

  struct Options {
    // The setting "RelayURL"; null: the process's user defaults.
    UserDefaults* defaults = nullptr;
    // The bundle whose TWRelayURL stands in for an unset "RelayURL" and whose version the sessions
    // answer a hello with; empty: the running application's.
    std::optional<Bundle> bundle;
    // The keychain service of the Mac's relay identity; empty: the vendor's.
    std::string keychainService;
    // Empty: the process's shared WebSocket session.
    std::shared_ptr<tw::WebSocketSession> webSocketSession;
    tw::RelayConnection::Timings connectionTimings;
    // The Mac's name in its Peer record and notifications; empty: the platform's computer name.
    std::function<std::string()> computerName;
    std::function<tw::Date()> now;                             // empty: the system clock
    std::function<MonotonicClock::time_point()> monotonicNow;  // empty: the continuous clock
    PeerAdmission::Limits admission;
    BuildPushes::Timings pushes;
    // Handed to every session this host opens.
    DeviceSession::Options sessionOptions;
  };

  // Creates nothing yet: no identity, no connection, no task. The stores and services must outlive
  // the host. `background` runs the connection's strand and the channels' outbox tasks.
  static std::shared_ptr<RelayTransport> create(boost::asio::io_context::executor_type mainLoop,
                                                tw::Executor background, BuildService& builds, ProjectStore& projects,
                                                DeviceResolver& resolver, std::shared_ptr<RelayCloud> cloud,
                                                BuildHistoryStore& history, PairedDeviceStore& devices);
  static std::shared_ptr<RelayTransport> create(boost::asio::io_context::executor_type mainLoop,
                                                tw::Executor background, BuildService& builds, ProjectStore& projects,
                                                DeviceResolver& resolver, std::shared_ptr<RelayCloud> cloud,
                                                BuildHistoryStore& history, PairedDeviceStore& devices,
                                                Options options);
  ~RelayTransport() override;
  RelayTransport(const RelayTransport&) = delete;
  RelayTransport& operator=(const RelayTransport&) = delete;

  // Observed by the menu-bar window; both notify only on a change.
  tw::Observable<State> state{State::stopped()};
  // Notifies on every presence event and every watch of the paired devices.
  tw::Observable<std::set<std::string>> onlineDeviceIDs;
  // The last push's failure; notifies only on a change.
  const tw::Observable<std::optional<std::string>>& pushError() const { return pushes_.pushError; }

  // Loads the identity, hands the Mac's Peer record to iCloud delivery, makes the connection and
  // starts the tasks. A second start after one that made a connection does nothing.
  void start();
  // The "RelayURL" setting, else the bundle's TWRelayURL: a wss URL with a real host (and a usable
  // port, when it names one), or nothing.
  std::optional<std::string> relayURL() const;
  // The rule of relayURL for one text.
  static std::optional<std::string> usableRelayURL(const std::string& text);

  // Made by start; null before. The application closes it at its end.
  const std::shared_ptr<tw::RelayConnection>& connection() const { return connection_; }
  // The last state the connection reported, which every new channel starts from.
  const tw::RelayConnection::State& connectionState() const { return connectionState_; }

  void handleConnectionEvent(const tw::RelayConnection::Event& event);
  void watchPairedDevices();
  void broadcastCatalog();
  void handleBuildEvent(const BuildEvent& event);

  // The session of a device: the open one, else a new one for a paired device (checked against
  // iCloud once a run), else null.
  std::shared_ptr<DeviceSession> session(const std::string& deviceID);
  // Opens a session for the device in place of any it has, on a channel that shares the device's
  // replay memory for the run, and hands it `held` in order; null before start has made a
  // connection.
  std::shared_ptr<DeviceSession> openSession(const PairedDevice& device, const tw::PairKey& key,
                                             std::vector<tw::RelayPacket> held = {});
  // Drops the device's session, its pairing and its builds' bookkeeping.
  void forget(const std::string& deviceID);
  // The device that started a build, while the host follows it.
  std::optional<std::string> buildOwner(const tw::Uuid& buildID) const;
  // Stops following a build: its owner, its token and its spacing go.
  void releaseBuild(const tw::Uuid& buildID);

  // DeviceSessionHost.
  PairedDeviceStore& devices() override { return devices_; }
  BuildService& builds() override { return builds_; }
  ProjectStore& projects() override { return projects_; }
  DeviceResolver& resolver() override { return resolver_; }
  BuildHistoryStore& history() override { return history_; }
  const tw::RelayIdentity* identity() const override { return identity_ ? &*identity_ : nullptr; }
  void registerBuild(const BuildJob& job, const std::string& deviceID, const tw::Hello& hello,
                     tw::RequestedDeployMode requestedMode) override;
  bool setActivityToken(const std::string& token, const tw::Uuid& buildID, const std::string& deviceID) override;
  tw::BuildRequestStatus currentRequestStatus(const BuildJob& job) const override;
  bool cloudDeployAvailable() const override;
  tw::Task<void> deleteArtifacts(tw::Uuid buildID) override;

 private:
  RelayTransport(boost::asio::io_context::executor_type mainLoop, tw::Executor background, BuildService& builds,
                 ProjectStore& projects, DeviceResolver& resolver, std::shared_ptr<RelayCloud> cloud,
                 BuildHistoryStore& history, PairedDeviceStore& devices, Options options);

  // Hands each event of `events` to `handle` while the host lives; ends with the stream.
  template <class Event>
  static tw::Task<void> readEvents(std::weak_ptr<RelayTransport> weak, tw::AsyncStream<Event> events,
                                   void (RelayTransport::*handle)(const Event&));
  void handleState(const tw::RelayConnection::State& s);
  // Hands a device build's event to its owner's session; the owner, or nothing for a build no
  // device started.
  std::optional<std::string> forwardToOwner(const BuildEvent& event, const tw::Uuid& buildID);
  // Starts a task on the main loop, in the host's group: its first step comes after the current
  // one, and `work` (with what it captured) lives until its coroutine has ended.
  template <class F>
  void spawn(F work) {
    tasks_.spawn(main_, std::move(work));
  }
  std::string macName() const;
  tw::Date now() const;
  MonotonicClock::time_point monotonicNow() const;

  const boost::asio::io_context::executor_type main_;
  const tw::Executor background_;
  Options options_;

  PairedDeviceStore& devices_;
  BuildService& builds_;
  ProjectStore& projects_;
  DeviceResolver& resolver_;
  std::shared_ptr<RelayCloud> cloud_;
  BuildHistoryStore& history_;
  std::optional<tw::RelayIdentity> identity_;
  std::shared_ptr<tw::RelayConnection> connection_;
  tw::RelayConnection::State connectionState_ = tw::RelayConnection::State::idle();
  std::map<std::string, std::shared_ptr<DeviceSession>> sessions_;
  // The typed channel of each session, for routing packets and state into it.
  std::map<std::string, std::shared_ptr<tw::RelayChannel>> channels_;
  // The streams the two readers read, cancelled when the host goes (which also ends the build
  // service's subscription).
  std::optional<tw::AsyncStream<tw::RelayConnection::Event>> connectionEvents_;
  std::optional<tw::AsyncStream<BuildEvent>> buildEvents_;
  std::map<tw::Uuid, std::string> buildOwners_;
  // One replay memory per peer for the whole run, handed to every channel made for that peer, so a
  // packet captured by the relay cannot be played into a later session.
  std::map<std::string, std::shared_ptr<tw::SharedReplayGuard>> replayGuards_;
  PeerAdmission admission_;
  BuildPushes pushes_;
  // Every task the host starts; stopped as it goes. Last, so it goes first.
  tw::TaskGroup tasks_;
};

}  // namespace lark

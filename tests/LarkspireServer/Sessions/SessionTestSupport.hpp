/*
 * Drives a DeviceSession from the device's side: a TWClient holds one end of an in-memory channel
 * pair and the session the other. The fixture puts real stores and a build service around them,
 * with scripted pipelines, a gated device list and a fake inspector. Build events go through a
 * pump coroutine to TestHost, which updates the history and then forwards them to the session of
 * the owning device. Work on the main loop moves only while a helper such as run, runUntil or poll
 * turns it, and teardown stops the builds before the members go.
 */
#pragma once
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LarkspireServer/Builds/BuildHistoryStore.hpp"
#include "LarkspireServer/Builds/BuildService.hpp"
#include "LarkspireServer/Catalog/DeviceMappingStore.hpp"
#include "LarkspireServer/Catalog/DeviceResolver.hpp"
#include "LarkspireServer/Catalog/DeviceStore.hpp"
#include "LarkspireServer/Catalog/ProjectStore.hpp"
#include "LarkspireServer/Sessions/DeviceSession.hpp"
#include "LarkspireServer/Sessions/DeviceSessionHost.hpp"
#include "LarkspireServer/Sessions/PairedDeviceStore.hpp"
#include "TidewellKit/Protocol/InMemoryChannel.hpp"
#include "TidewellKit/Protocol/TWClient.hpp"
#include "tests/LarkspireServer/Builds/BuildServiceTestSupport.hpp"
#include "tests/LarkspireServer/Catalog/FakeDeviceList.hpp"
#include "tests/LarkspireServer/Catalog/FakeInspector.hpp"
#include "tests/support/TestSupport.hpp"

namespace sessiontest {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using buildtest::ScriptedPipelines;
using lark::BuildEvent;
using lark::BuildJob;
using lark::DeviceSession;
using lark::PairedDevice;
using tw::ProtocolErrorCode;
using tw::TWClient;
using tw::TWMessage;
using Kind = tw::TWMessageKind;

// A gate a fake operation waits at while `closed`; open() lets every waiter through.
class Gate {
 public:
  // The timer is set to the end of time, so a wait on it ends through cancel() and not by
  // expiring.
  explicit Gate(asio::io_context& io) : timer_(io, asio::steady_timer::time_point::max()) {}
  bool closed = false;
  int waiting = 0;
  void open() {
    closed = false;
    // The flag has to fall first: a woken waiter checks `closed` again, and would go back to
    // waiting if it were still true.
    timer_.cancel();
  }
  tw::Task<void> pass() {
    while (closed) {
      ++waiting;
      // Cancelling ends the wait with an error code; as_tuple hands it back as a value, where
      // plain use_awaitable would throw it into the operation at the gate.
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      --waiting;
    }
  }

 private:
  asio::steady_timer timer_;
};

// The device list devicectl would give, behind a gate.
struct GatedDeviceList {
  explicit GatedDeviceList(asio::io_context& io) : gate(io) {}
  std::vector<tw::DeviceInfo> devices;
  Gate gate;
  int calls = 0;

  // The function keeps a plain pointer to this object, which therefore has to outlive the
  // DeviceStore it is given to and must not move.
  lark::DeviceStore::ListDevices lister() {
    return [this]() -> tw::Task<std::vector<tw::DeviceInfo>> { return list(); };
  }
  tw::Task<std::vector<tw::DeviceInfo>> list() {
    // Counted before the gate, so a call that is still held there shows up already. `devices` is
    // copied after it, so a list changed during the wait is the one returned.
    ++calls;
    co_await gate.pass();
    co_return devices;
  }
};

// The relay host as far as sessions see it: build ownership and Live Activity tokens kept as the
// relay host keeps them, the iCloud side scripted.
class TestHost : public lark::DeviceSessionHost {
 public:
  TestHost(lark::PairedDeviceStore& devices, lark::BuildService& builds, lark::ProjectStore& projects,
           lark::DeviceResolver& resolver, lark::BuildHistoryStore& history, asio::io_context& io)
      : deletion(io), devices_(devices), builds_(builds), projects_(projects), resolver_(resolver), history_(history) {}

  lark::PairedDeviceStore& devices() override { return devices_; }
  lark::BuildService& builds() override { return builds_; }
  lark::ProjectStore& projects() override { return projects_; }
  lark::DeviceResolver& resolver() override { return resolver_; }
  lark::BuildHistoryStore& history() override { return history_; }
  const tw::RelayIdentity* identity() const override { return identityValue ? &*identityValue : nullptr; }

  void registerBuild(const BuildJob& job, const std::string& deviceID, const tw::Hello& hello,
                     tw::RequestedDeployMode requestedMode) override {
    owners[job.id] = deviceID;
    devices_.noteBuild(deviceID, job);
    auto submission = tw::BuildRequestSubmission::create(
        job.id.string(), identityValue ? identityValue->id() : std::string(), job.request.projectID, job.request.scheme,
        job.request.configuration, hello.installationID, hello.model, hello.osVersion, hello.deviceName,
        job.request.createdAt, requestedMode, false);
    history_.record(submission, *job.status);
    registered.push_back(job.request);
  }

  bool setActivityToken(const std::string& token, const tw::Uuid& buildID, const std::string& deviceID) override {
    auto owner = owners.find(buildID);
    // Refuses a build nobody registered, one that belongs to another device, and one that has
    // finished, since handleBuildEvent drops the owner then. A second token for the same build
    // replaces the first.
    if (owner == owners.end() || owner->second != deviceID) return false;
    tokens[buildID] = token;
    return true;
  }

  tw::BuildRequestStatus currentRequestStatus(const BuildJob& job) const override {
    // The history's summary wins; the job's own status is only the fallback for a build that the
    // history doesn't know.
    if (auto summary = history_.summary(job.id)) return summary->status;
    const auto& s = *job.status;
    return tw::BuildRequestStatus{.phase = s.phase,
                                  .progress = s.progress,
                                  .detail = s.detail,
                                  .queuePosition = s.queuePosition,
                                  .deployMode = s.deployMode};
  }

  bool cloudDeployAvailable() const override { return cloudConfigured; }

  tw::Task<void> deleteArtifacts(tw::Uuid buildID) override {
    // The id is noted before the gate and the outcome is chosen after it, so a test can hold a
    // deletion, change `cloudReady` or `deletionFailure`, and open the gate. If both are set to
    // fail, the iCloud error is the one thrown.
    deleted.push_back(buildID);
    co_await deletion.pass();
    if (!cloudReady)
      throw tw::BuildError(tw::BuildPhase::uploading, tw::BuildErrorCode::cloudKitUnavailable,
                           "iCloud is not ready on the Mac.");
    if (deletionFailure) throw tw::Error(*deletionFailure);
  }

  // What the relay host does with every event of the build service, as far as sessions go.
  void handleBuildEvent(const BuildEvent& event) {
    tw::Uuid id;
    // The history is brought up to date first, also for builds without an owner, so a session that
    // asks for the status while forwarding already finds the new one.
    if (auto* s = event.statusValue()) {
      history_.update(*s);
      id = s->buildID;
    } else {
      history_.finish(*event.finishedValue());
      id = event.finishedValue()->buildID;
    }
    auto owner = owners.find(id);
    if (owner == owners.end()) return;
    if (auto s = session.lock(); s && s->deviceID() == owner->second) s->forward(event, ownerOnline);
    // Erased only after the forward, which needs the owner. From here on the build has no device,
    // though an activity token stays in `tokens` for tests to look at.
    if (event.finishedValue()) owners.erase(owner);
  }

  std::optional<tw::RelayIdentity> identityValue = tw::RelayIdentity();
  // Weak, so the host does not keep the session alive; after the session is gone, events still
  // reach the history but are forwarded to nobody.
  std::weak_ptr<DeviceSession> session;
  bool ownerOnline = true;
  bool cloudConfigured = true;
  bool cloudReady = true;
  std::optional<std::string> deletionFailure;
  std::map<tw::Uuid, std::string> owners;
  std::map<tw::Uuid, std::string> tokens;
  std::vector<lark::BuildRequest> registered;
  std::vector<tw::Uuid> deleted;
  Gate deletion;

 private:
  lark::PairedDeviceStore& devices_;
  lark::BuildService& builds_;
  lark::ProjectStore& projects_;
  lark::DeviceResolver& resolver_;
  lark::BuildHistoryStore& history_;
};

inline tw::Hello makeHello(std::string installation = "install-1") {
  return tw::Hello{.installationID = std::move(installation),
                   .model = "iPhone17,1",
                   .osVersion = "26.0",
                   .appVersion = "2.1",
                   .protocolVersion = tw::Tidewell::protocolVersion,
                   .deviceName = "Anna's iPhone"};
}

// The Mac's error answer to a request, or nothing when it answered otherwise.
template <class T>
tw::Task<std::optional<tw::ErrorPayload>> errorOf(tw::Task<T> task) {
  try {
    co_await std::move(task);
  } catch (const TWClient::ClientError& e) {
    // Only an answer with a payload counts as the Mac's error. A ClientError without one is thrown
    // on, so a failure on the client's side can't pass for an answer.
    if (e.payload()) co_return *e.payload();
    throw;
  }
  co_return std::nullopt;
}

// A device talking to a DeviceSession over an in-memory channel pair, with the real project store,
// resolver, build service (scripted pipelines) and build history, and a TestHost.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    fs::create_directories(dir / "support");
    inspector.results["App"] = {{"App", "AppTests"}, {"Debug", "Release"}};
    inspector.results["Empty"] = {{}, {"Debug"}};
    pumpBuildEvents();
  }
  // The session starts here, so that a fixture can change `sessionOptions` in its constructor.
  void SetUp() override {
    session = DeviceSession::create(io.get_executor(), deviceID, macEnd,
                                    tw::PairKey(macIdentity, deviceIdentity.publicKeys()), host, sessionOptions);
    // The host learns of the session before it starts, so a build event handled from then on finds
    // it.
    host->session = session;
    session->start();
  }
  ~SessionTest() override {
    // No build may outlive the test: a pipeline's strand must go before the pool it runs on.
    const auto queued = *service.queue;
    for (const auto& job : queued) service.cancel(job->id);
    if (auto running = *service.current) service.cancel(running->id);
    runUntil([&] { return !service.isRunning(); });
    buildEvents.cancel();
    phone->cancel();
    if (session) session->stop();
    // Released here, so that their teardown, which goes to the main loop, still runs.
    session.reset();
    if (host) host->session.reset();
    service.history.set({});
    poll();
  }

  // The device's keys, paired with this Mac (or not, for tests that say so).
  void pairDevice(std::optional<std::string> deviceName = std::nullopt) {
    PairedDevice d;
    d.keys = deviceIdentity.publicKeys();
    d.name = "iPhone";
    d.deviceName = std::move(deviceName);
    d.pairedAt = std::chrono::system_clock::now();
    paired.add(d);
  }

  tw::Uuid addProject(const std::string& name) {
    auto bundle = dir / ("code/" + name + ".xcodeproj");
    fs::create_directories(bundle);
    projects.add({bundle});
    // Finds the project by display name, so names should differ within a test; one that hasn't
    // been refreshed yet doesn't count as added.
    auto added = [&]() -> std::optional<lark::Project> {
      for (const auto& p : *projects.projects)
        if (p.displayName == name && p.lastRefreshed) return p;
      return std::nullopt;
    };
    // Waits for the refresh and the icon searches too, so no background work of this project runs
    // on into the test. On a timeout the expectation fails, and a default Uuid is returned if the
    // project was not found.
    EXPECT_TRUE(
        runUntil([&] { return added() && projects.refreshing->empty() && projects.pendingIconSearches() == 0; }));
    return added() ? added()->id : tw::Uuid();
  }

  bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = larktest::kWaitLimit) {
    return larktest::runUntil(io, condition, limit, 2ms);
  }
  // Lets posted work settle. Whatever is ready runs however late this thread gets to it: a time
  // slice alone can pass before it runs anything.
  void poll() {
    for (int i = 0; i < 5; ++i) {
      // An io_context that ran out of work stays stopped, and would return at once without running
      // anything until it is restarted.
      io.restart();
      io.poll();
      // Gives other threads a moment to post results back; the five rounds wait about 10 ms at
      // most.
      io.run_for(2ms);
    }
  }

  template <class T>
  T run(tw::Task<T> task) {
    return larktest::runAsync(io, std::move(task));
  }
  // The Mac answers every request; the limit only ends a test that would hang.
  tw::HelloAck connect(tw::Hello hello = makeHello()) {
    return run(client->connect(std::move(hello), larktest::kWaitLimit));
  }
  // The Mac's error answer to one request sent as it is.
  std::optional<tw::ErrorPayload> errorFor(TWMessage message) {
    return run(errorOf(client->request(std::move(message), larktest::kWaitLimit)));
  }
  TWMessage ask(TWMessage message) { return run(client->request(std::move(message), larktest::kWaitLimit)); }

  // The envelopes the Mac sent to the device, in order.
  std::vector<tw::TWEnvelope> sentByMac() const { return macEnd->sent(); }

  void pumpBuildEvents() {
    buildEvents = service.subscribe();
    // Stream and host come in as parameters, which are copied into the coroutine's frame. Captures
    // would live in the lambda object, which is gone when this method returns while the coroutine
    // runs on.
    auto pump = [](tw::AsyncStream<BuildEvent> events, std::weak_ptr<TestHost> weak) -> tw::Task<void> {
      while (auto event = co_await events.next())
        if (auto h = weak.lock()) h->handleBuildEvent(*event);
    };
    asio::co_spawn(io, pump(buildEvents, host), asio::detached);
  }

  // Members are destroyed in reverse order, so the folder and the runtime outlive the stores, the
  // service and the session built on them.
  larktest::TempDir dir;
  tw::Runtime runtime{2};
  asio::io_context& io = runtime.mainLoop();
  catalogtest::FakeInspector inspector{io};
  lark::ProjectStore projects{runtime.main(), runtime.background(),
                              lark::ProjectStore::Options{.file = dir / "support/projects.json",
                                                          .iconsFolder = dir / "support/Icons",
                                                          .inspect = inspector.function()}};
  GatedDeviceList deviceList{io};
  lark::DeviceStore deviceStore{deviceList.lister()};
  lark::DeviceMappingStore mappings{dir / "support/device-mappings.json"};
  lark::DeviceResolver resolver{deviceStore, mappings};
  lark::BuildLogStore logs{dir / "Logs"};
  ScriptedPipelines scripted{runtime};
  lark::BuildService service{runtime.main(), runtime.background(), projects, logs,
                             lark::BuildService::Options{.makePipeline = scripted.factory(),
                                                         .statsFile = dir / "support/build-stats.json",
                                                         .workFolder = dir / "work"}};
  lark::BuildHistoryStore history{lark::BuildHistoryStore::Options{.file = dir / "build-history.json"}};
  lark::PairedDeviceStore paired{lark::PairedDeviceStore::Options{.file = dir / "paired-devices.json"}};
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>(paired, service, projects, resolver, history, io);

  tw::RelayIdentity macIdentity = *host->identityValue;
  tw::RelayIdentity deviceIdentity;
  std::string deviceID = deviceIdentity.id();
  tw::InMemoryChannel::Pair ends = tw::InMemoryChannel::createPair();
  std::shared_ptr<tw::InMemoryChannel> phone = ends.first;
  std::shared_ptr<tw::InMemoryChannel> macEnd = ends.second;
  DeviceSession::Options sessionOptions{.computerName = [] { return std::string("Studio"); },
                                        .serverVersion = [] { return std::string("3.2 (41)"); }};
  std::shared_ptr<DeviceSession> session;
  std::shared_ptr<TWClient> client = TWClient::create(phone, io.get_executor());
  tw::AsyncStream<BuildEvent> buildEvents;
};

}  // namespace sessiontest

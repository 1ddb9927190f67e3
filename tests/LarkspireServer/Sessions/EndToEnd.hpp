/*
 * Brings up a complete Mac side in a temporary folder and keeps it talking to a relay process. The
 * constructor goes in dependency order: project store, build service, device stores, cloud objects
 * and last the transport, which startMac creates and waits for. Main-loop work moves on while
 * runUntil turns the loop on the caller's thread, so tests wait with runUntil and make their calls
 * through onMain. ServiceRelayCloud joins the transport to the same database folder that
 * phoneOptions hands to the phones. Calling startMac again replaces the transport while the
 * stores, the database and the relay stay.
 */
#pragma once
// The whole flow on one machine: the development relay with TLS (a test authority trusted for this
// run only), a local iCloud database that is signed in, the stand-in toolchain, and the Mac side
// (the relay host with its stores and services) in this process. Phones are the caller's.
#include <BuildConfig.hpp>
#include <boost/asio/co_spawn.hpp>
#include <memory>
#include <nlohmann/json.hpp>

#include "LarkspireServer/Builds/BuildHistoryStore.hpp"
#include "LarkspireServer/Builds/BuildLogStore.hpp"
#include "LarkspireServer/Builds/BuildService.hpp"
#include "LarkspireServer/Catalog/DeviceMappingStore.hpp"
#include "LarkspireServer/Catalog/DeviceResolver.hpp"
#include "LarkspireServer/Catalog/DeviceStore.hpp"
#include "LarkspireServer/Catalog/Devicectl.hpp"
#include "LarkspireServer/Catalog/ProjectStore.hpp"
#include "LarkspireServer/Cloud/CloudKitBookkeeping.hpp"
#include "LarkspireServer/Cloud/CloudKitRemoteDeployer.hpp"
#include "LarkspireServer/Cloud/CloudKitService.hpp"
#include "LarkspireServer/Host/HostIdentifier.hpp"
#include "LarkspireServer/Host/UserDefaults.hpp"
#include "LarkspireServer/Sessions/PairedDeviceStore.hpp"
#include "LarkspireServer/Sessions/RelayCloud.hpp"
#include "LarkspireServer/Sessions/RelayTransport.hpp"
#include "Platform/DefaultSecretStore.hpp"
#include "Platform/LocalCloudDatabase.hpp"
#include "TidewellKit/Relay/TWKeychain.hpp"
#include "TidewellKit/Models/CKSchema.hpp"
#include "tests/support/RelayProcess.hpp"
#include "tests/support/StandinToolchain.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/XcodebuildOutputGenerator.hpp"

namespace transporttest {

namespace fs = std::filesystem;

// The relay host's iCloud over the CloudKit service of the local database: what iCloud delivery
// does for it, in the fewest lines.
class ServiceRelayCloud : public lark::RelayCloud {
 public:
  ServiceRelayCloud(tw::Executor mainLoop, std::shared_ptr<lark::CloudKitService> service)
      : main_(std::move(mainLoop)), service_(std::move(service)) {}

  // Returns before the record is saved: the coroutine runs detached on the main loop, and a failed
  // save is dropped there. startMac therefore looks for the record in the database itself. The
  // lambda holds copies of the service and the record, so it does not depend on this object
  // staying alive.
  void setOwnPeer(tw::PeerRecord record) override {
    auto service = service_;
    auto publish = [service, record]() -> tw::Task<void> {
      std::vector<platform::CloudRecord> records{record.makeRecord()};
      auto saving = service->save(std::move(records), platform::CloudSavePolicy::allKeys);
      co_await std::move(saving);
    };
    boost::asio::co_spawn(main_, std::move(publish), boost::asio::detached);
  }
  // Turns any failure of fetchDevicePeer into "no such device". A caller that must tell a failed
  // fetch from a missing record has to use fetchDevicePeer, which lets the exception through.
  tw::Task<std::optional<tw::PeerRecord>> lookUpDevice(std::string deviceID) override {
    try {
      auto fetching = fetchDevicePeer(std::move(deviceID));
      co_return co_await std::move(fetching);
    } catch (...) {
      co_return std::nullopt;
    }
  }
  tw::Task<std::optional<tw::PeerRecord>> fetchDevicePeer(std::string deviceID) override {
    // The local copy keeps the service alive across the await, even if this object is gone when
    // the record arrives.
    auto service = service_;
    auto fetching = service->record(tw::CKSchema::peerRecordID(deviceID));
    auto record = co_await std::move(fetching);
    if (!record) co_return std::nullopt;
    auto peer = tw::PeerRecord::from(*record);
    // Being stored under the right record ID is not enough: the record must describe a device, and
    // its own keys must give the ID that was asked for. A Mac's record, or one carrying another
    // device's keys, counts as not found.
    if (!peer || peer->kind != tw::CKSchema::PeerKind::device || peer->keys.id() != deviceID) co_return std::nullopt;
    co_return peer;
  }
  // The constructor always gives the build service a remote deployer, so the answer is fixed.
  bool cloudDeployAvailable() const override { return true; }
  // Completes at once and leaves the database as it is.
  tw::Task<void> deleteArtifacts(tw::Uuid) override { co_return; }

 private:
  tw::Executor main_;
  std::shared_ptr<lark::CloudKitService> service_;
};

struct EndToEndOptions {
  // Appended after the certificate and push-log arguments, for example {"--replay-after-ms",
  // "3000"}.
  std::vector<std::string> relayOptions;
  // This and the next delay go to the transport's pushes in startMac. They are short enough for a
  // test to see a whole Live Activity, its delayed end included, within runUntil's default 30
  // seconds.
  std::chrono::nanoseconds liveActivitySpacing = std::chrono::milliseconds(300);
  std::chrono::nanoseconds remoteEndDelay = std::chrono::milliseconds(600);
  // Seconds the stand-in xcodebuild waits between two output lines.
  double lineDelay = 0.02;
  // The folder of the tools the build service runs; empty: the stand-in toolchain's own.
  fs::path toolFolder;
};

class EndToEnd {
 public:
  static constexpr const char* udid = "00008120-001A2C3E0E41401E";  // the stand-in's default device

  explicit EndToEnd(EndToEndOptions o = {})
      : options_(o),
        dir_(larktest::makeTempDir("end-to-end")),
        certificates_(dir_),
        relay_(relayArguments(o)),
        defaults_(dir_ / "defaults.json") {
    fs::create_directories(dir_ / "support");
    // The Mac's keys in files of this run's home, as the composition root chooses them.
    tw::TWKeychain::useStores(platform::makeDefaultSecretStore());
    fs::create_directories(dir_ / "code/App.xcodeproj");
    // Set before the project is added, because the wait below ends only when the inspection
    // through this toolchain has found a scheme.
    toolchain.set("lists", {{"App.xcodeproj", {{"schemes", {"App"}}, {"configurations", {"Debug", "Release"}}}}});
    nlohmann::json schemes;
    // The display name differs from the scheme on purpose of telling them apart: a finished remote
    // build is announced as "Demo built successfully", a cancelled one as "App was cancelled".
    schemes["App"] = {{"build",
                       {{"output", larktest::XcodebuildOutputGenerator({.targets = 2, .filesPerTarget = 12}).run()},
                        {"lineDelay", o.lineDelay},
                        {"app",
                         {{"infoPlist",
                           {{"CFBundleDisplayName", "Demo"},
                            {"CFBundleShortVersionString", "2.1"},
                            {"CFBundleVersion", "7"},
                            {"CFBundleIdentifier", "com.example.demo"}}}}}}}};
    toolchain.set("schemes", schemes);

    projects = std::make_unique<lark::ProjectStore>(
        runtime.main(), runtime.background(),
        lark::ProjectStore::Options{.file = dir_ / "support/projects.json",
                                    .iconsFolder = dir_ / "support/Icons",
                                    .inspector = {.xcrun = toolchain.paths().xcrun}});
    projects->add({dir_ / "code/App.xcodeproj"});
    // The entry can be there before its schemes are, so both are awaited. The emptiness test comes
    // first because front() on an empty list is undefined; projectID() later relies on this entry
    // existing.
    if (!runUntil([&] { return !projects->projects->empty() && !projects->projects->front().schemes.empty(); },
                  std::chrono::seconds(20)))
      throw std::runtime_error("the project was not inspected");
    logs = std::make_unique<lark::BuildLogStore>(dir_ / "support/Logs");
    lark::ProcessRunner::Timing timing;
    timing.exitGrace = std::chrono::milliseconds(300);
    builds = std::make_unique<lark::BuildService>(
        runtime.main(), runtime.background(), *projects, *logs,
        lark::BuildService::Options{
            .tools = o.toolFolder.empty() ? toolchain.paths() : lark::ToolPaths::inFolder(o.toolFolder),
            .runnerTiming = timing,
            .flushInterval = std::chrono::milliseconds(20),
            .statsFile = dir_ / "support/build-stats.json",
            .workFolder = dir_ / "work"});
    fs::create_directories(dir_ / "work");
    // Replaces whatever mode the umask left with 0700. The build service and the device tool both
    // work in this folder.
    fs::permissions(dir_ / "work", fs::perms::owner_all);
    deviceStore = std::make_unique<lark::DeviceStore>(
        lark::Devicectl(lark::ProcessRunner(runtime.main()),
                        lark::Devicectl::Settings{.xcrun = toolchain.paths().xcrun, .workFolder = dir_ / "work"}));
    mappings = std::make_unique<lark::DeviceMappingStore>(dir_ / "support/device-mappings.json");
    resolver = std::make_unique<lark::DeviceResolver>(*deviceStore, *mappings);
    history = std::make_unique<lark::BuildHistoryStore>(
        lark::BuildHistoryStore::Options{.file = dir_ / "support/build-history.json"});
    paired = std::make_unique<lark::PairedDeviceStore>(
        lark::PairedDeviceStore::Options{.file = dir_ / "support/paired-devices.json"});

    const std::string container(build_config::cloudKitContainerID);
    // The phones open the same folder through --cloud-dir, which is how a record saved by one side
    // reaches the other.
    database = platform::LocalCloudDatabase::create(cloudFolder(), container);
    service = lark::CloudKitService::create(runtime.background(), container, database);
    bookkeeping = lark::CloudKitBookkeeping::create(runtime.background(), dir_ / "support/cloudkit-state.json");
    deployer = lark::CloudKitRemoteDeployer::create(service, bookkeeping, lark::hostID());
    // The callable holds its own reference to the deployer and makes a new Remote each time it is
    // asked.
    builds->remote = [d = deployer] { return lark::BuildService::Remote{d, ""}; };

    // The transport gets its relay address from these defaults, so they must be filled before
    // startMac. The port is known by now because relay_ was started among the member initializers.
    defaults_.set(lark::defaults_key::relayURL, relayURL());
    startMac();
  }

  // The transport goes first, on the main loop, while everything it refers to still exists. The
  // loop then turns for another 100 ms, since the condition is never true, so that handlers
  // already queued can run. Removing the folder reports through an error code because a destructor
  // must not throw.
  ~EndToEnd() {
    onMain([&] { transport.reset(); });
    runUntil([] { return false; }, std::chrono::milliseconds(100));
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A new relay host over the same stores: the Mac's next run.
  void startMac() {
    // Skipped on the first call, when there is no transport. Later the connection is taken out
    // before the reset, because it cannot be asked for afterwards, and is stopped to the end
    // before a new host connects.
    if (transport) {
      auto connection = transport->connection();
      onMain([&] { transport.reset(); });
      if (connection) larktest::runAsync(runtime.mainLoop(), connection->stop());
    }
    lark::RelayTransport::Options o;
    o.defaults = &defaults_;
    // The same name in every run, so the next run looks for its identity where the last one kept
    // it and the phones can go on using the same Mac ID.
    o.keychainService = "test.LarkspireServer.relay-identity";
    // The relay's certificate comes from an authority made for this run, which no system store
    // knows; without this the TLS handshake would fail.
    o.webSocketSession = tw::makeWebSocketSession({.extraCertificateAuthorities = {certificates_.authorityPem}});
    o.computerName = [] { return std::string("Test Mac"); };
    o.sessionOptions.computerName = o.computerName;
    o.pushes.liveActivitySpacing = options_.liveActivitySpacing;
    o.pushes.remoteEndDelay = options_.remoteEndDelay;
    o.connectionTimings.firstRetryWait = std::chrono::milliseconds(100);
    transport = lark::RelayTransport::create(
        runtime.mainLoop().get_executor(), runtime.background(), *builds, *projects, *resolver,
        std::make_shared<ServiceRelayCloud>(runtime.main(), service), *history, *paired, o);
    transport->start();
    // Being connected does not imply being published, as setOwnPeer saves in the background. The
    // state is tested first because macPublished needs the identity. On a second start the record
    // of the first is still in the database, so only the connection is really awaited.
    if (!runUntil(
            [&] { return transport->state->kind() == lark::RelayTransport::State::Kind::connected && macPublished(); }))
      throw std::runtime_error("the Mac did not connect to the relay and publish its record: state " +
                               std::to_string(static_cast<int>(transport->state->kind())) + " " +
                               transport->state->text() +
                               (transport->identity() && macPublished() ? ", published" : ", not published"));
  }

  // fetchRecord throws when it finds no record, so returning at all is the answer and the record
  // itself is dropped. Any other error counts as not published too.
  bool macPublished() {
    try {
      database->fetchRecord(tw::CKSchema::peerRecordID(macID()));
      return true;
    } catch (...) {
      return false;
    }
  }

  // Runs `work` inside the main loop, where the application makes its calls.
  void onMain(const std::function<void()>& work) {
    // Posts the work and turns the loop until it has run, so results written through captured
    // references can be read as soon as this returns.
    bool done = false;
    boost::asio::post(runtime.mainLoop(), [&] {
      work();
      done = true;
    });
    runUntil([&] { return done; });
  }

  // Checks the condition between slices of 5 ms, on the thread that turns the loop, and once more
  // at the end, so one that comes true in the last slice still counts. The condition runs at least
  // twice and must bear repeating. Do not call this from a handler of the loop: restart() is not
  // allowed while the loop is running.
  bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto& io = runtime.mainLoop();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // An io_context that has stopped or run out of work returns from run_for at once until it is
    // restarted.
    io.restart();
    while (!condition() && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(5));
    return condition();
  }

  const std::string& authorityPem() const { return certificates_.authorityPem; }
  std::string relayURL() const { return "wss://localhost:" + std::to_string(relay_.port()); }
  // Needs a transport that already has its identity, which holds once startMac has returned.
  std::string macID() const { return transport->identity()->id(); }
  fs::path cloudFolder() const { return dir_ / "cloud"; }
  fs::path pushLog() const { return dir_ / "pushes.jsonl"; }
  const fs::path& folder() const { return dir_; }
  const tw::Uuid& projectID() const { return projects->projects->front().id; }

  // The options every phone command needs, for the phone whose keys live under `name`.
  std::vector<std::string> phoneOptions(const std::string& name) const {
    // Tests change these by position: index 1 is the relay address, 2 and 3 are the authority
    // option, and the last entry is the time-out. Each name has a key folder of its own, so
    // commands under one name come from one phone and another name is another phone.
    return {"--relay",     relayURL(),
            "--ca-file",   certificates_.authorityFile.string(),
            "--keychain",  (dir_ / ("phone-" + name)).string(),
            "--cloud-dir", cloudFolder().string(),
            "--mac",       macID(),
            "--timeout",   "20"};
  }

  // The relay's push log, one JSON object per push.
  std::vector<nlohmann::json> pushes() const {
    std::vector<nlohmann::json> out;
    std::error_code ec;
    // No log yet means no pushes yet, so a test can poll this from the start.
    if (!fs::exists(pushLog(), ec)) return out;
    std::istringstream in(larktest::readText(pushLog()));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  // Called while the members are still being initialized, so it may read only dir_ and
  // certificates_, which are declared before relay_.
  std::vector<std::string> relayArguments(const EndToEndOptions& o) {
    std::vector<std::string> args = {"--cert",     certificates_.chainFile.string(),
                                     "--key",      certificates_.keyFile.string(),
                                     "--push-log", (dir_ / "pushes.jsonl").string()};
    args.insert(args.end(), o.relayOptions.begin(), o.relayOptions.end());
    return args;
  }

  // The order of these members matters: the certificates are written into dir_, and the relay's
  // arguments name both.
  EndToEndOptions options_;
  fs::path dir_;
  larktest::TestCertificates certificates_;
  relay::RelayProcess relay_;
  lark::UserDefaults defaults_;

 public:
  // Declared before the stores and services that receive its executors, so it is destroyed after
  // them.
  tw::Runtime runtime{3};
  larktest::StandinToolchain toolchain;
  std::unique_ptr<lark::ProjectStore> projects;
  std::unique_ptr<lark::BuildLogStore> logs;
  // Receives *projects and *logs, hence its place after them.
  std::unique_ptr<lark::BuildService> builds;
  std::unique_ptr<lark::DeviceStore> deviceStore;
  std::unique_ptr<lark::DeviceMappingStore> mappings;
  std::unique_ptr<lark::DeviceResolver> resolver;
  std::unique_ptr<lark::BuildHistoryStore> history;
  std::unique_ptr<lark::PairedDeviceStore> paired;
  std::shared_ptr<platform::LocalCloudDatabase> database;
  std::shared_ptr<lark::CloudKitService> service;
  std::shared_ptr<lark::CloudKitBookkeeping> bookkeeping;
  std::shared_ptr<lark::CloudKitRemoteDeployer> deployer;
  std::shared_ptr<lark::RelayTransport> transport;
};

}  // namespace transporttest

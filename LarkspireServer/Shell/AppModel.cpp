#include "LarkspireServer/Shell/AppModel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>

#include "LarkspireServer/Catalog/Devicectl.hpp"
#include "LarkspireServer/Host/HostIdentifier.hpp"
#include "LarkspireServer/Host/Logger.hpp"
#include "LarkspireServer/Host/ProcessRunner.hpp"
#include "LarkspireServer/Host/StoragePaths.hpp"
#include "TidewellKit/Support/Async.hpp"
#include "LarkspireServer/Sessions/RelayCloud.hpp"

namespace lark {

namespace asio = boost::asio;

namespace {

UserDefaults& chosenDefaults(const AppModel::Options& options) {
  return options.defaults ? *options.defaults : UserDefaults::standard();
}

std::shared_ptr<platform::IdleSleepInhibitor> chosenInhibitor(const AppModel::Options& options) {
  if (options.inhibitor) return options.inhibitor;
  return platform::makeIdleSleepInhibitor();
}

DeviceStore makeDeviceStore(const AppModel::Options& options, tw::Executor background) {
  if (options.listDevices) return DeviceStore(options.listDevices);
  return DeviceStore(Devicectl(ProcessRunner(background)));
}

// The bundle the services read is the model's own, and so are the settings of the relay host and
// the updater. Without a bundle of the model's, each service falls back to Bundle::main() itself.
CloudFiles::Options cloudOptions(CloudFiles::Options options, const std::optional<Bundle>& bundle) {
  if (!options.bundle) options.bundle = bundle;
  return options;
}
RelayTransport::Options relayOptions(RelayTransport::Options options, const std::optional<Bundle>& bundle,
                                     UserDefaults& defaults) {
  if (!options.bundle) options.bundle = bundle;
  if (!options.defaults) options.defaults = &defaults;
  return options;
}
AppUpdater::Options updaterOptions(AppUpdater::Options options, const std::optional<Bundle>& bundle,
                                   UserDefaults& defaults) {
  if (!options.bundle) options.bundle = bundle;
  if (!options.defaults) options.defaults = &defaults;
  return options;
}

}  // namespace

AppModel::AppModel(asio::io_context& mainLoop, tw::Executor background)
    : AppModel(mainLoop, std::move(background), {}) {}

AppModel::AppModel(asio::io_context& mainLoop, tw::Executor background, Options options)
    : mainLoop_(mainLoop),
      background_(std::move(background)),
      options_(std::move(options)),
      defaults_(chosenDefaults(options_)),
      projects((note("projects"), mainLoop_.get_executor()), background_),
      devices((note("devices"), makeDeviceStore(options_, background_))),
      deviceMappings((note("deviceMappings"), deviceMappingsFileURL())),
      resolver((note("resolver"), devices), deviceMappings),
      logs((note("logs"), logsFolder())),
      builds((note("builds"), mainLoop_.get_executor()), background_, projects, logs, options_.builds),
      cloud((note("cloud"), CloudFiles::create(mainLoop_.get_executor(), background_, builds, hostID(),
                                               cloudOptions(std::move(options_.cloud), options_.bundle)))),
      history((note("history"), BuildHistoryStore())),
      sleepPreventer((note("sleepPreventer"), defaults_), chosenInhibitor(options_)),
      updater((note("updater"),
               AppUpdater::create(mainLoop_.get_executor(), background_, AppUpdater::Builds::of(builds),
                                  updaterOptions(std::move(options_.updater), options_.bundle, defaults_)))),
      pairedDevices((note("pairedDevices"), PairedDeviceStore())),
      relay((note("relay"),
             RelayTransport::create(mainLoop_.get_executor(), background_, builds, projects, resolver,
                                    RelayCloud::over(cloud), history, pairedDevices,
                                    relayOptions(std::move(options_.relay), options_.bundle, defaults_)))) {
  // The stores that start empty take what their files hold through their change-checking setters.
  if (auto loaded = deviceMappings.file.load()) deviceMappings.mappings.set(std::move(*loaded));
  logs.reload();
  pairedDevices.load();

  note("catalogHook");
  std::weak_ptr<RelayTransport> weakRelay = relay;
  projects.onCatalogChange = [weakRelay] {
    if (auto host = weakRelay.lock()) host->broadcastCatalog();
  };
}

AppModel::~AppModel() {
  // The handler must not outlive the relay host's owner.
  projects.onCatalogChange = nullptr;
}

void AppModel::note(std::string_view step) const {
  if (options_.trace) options_.trace(step);
}

void AppModel::setToolchain(std::optional<ToolchainStatus> status) { toolchain_.set(std::move(status)); }

void AppModel::start() {
  if (started_) return;
  started_ = true;

  // Spawned onto the main loop, which runs them only after this call has returned: the three
  // starts below come first.
  auto main = mainLoop_.get_executor();
  asio::co_spawn(main, checkToolchainOnce(), asio::detached);
  asio::co_spawn(main, refreshProjectsOnce(), asio::detached);
  asio::co_spawn(main, refreshDevicesOnce(), asio::detached);

  note("cloud.start");
  cloud->start();
  note("relay.start");
  relay->start();
  note("updater.start");
  updater->start();
}

tw::Task<void> AppModel::checkToolchainOnce() {
  note("toolchain.check");
  ToolchainStatus status;
  if (options_.checkToolchain) {
    status = co_await options_.checkToolchain();
  } else {
    ProcessRunner runner(background_);
    status = co_await ToolchainStatus::check(runner);
  }
  setToolchain(std::move(status));
}

tw::Task<void> AppModel::refreshProjectsOnce() {
  note("projects.refreshAll");
  co_await projects.refreshAll();
}

tw::Task<void> AppModel::refreshDevicesOnce() {
  note("devices.refresh");
  co_await devices.refresh();
}

tw::Task<void> AppModel::shutDown() {
  // The waiting builds first, so that none starts when the running one ends. A phone may still ask
  // for builds while the running one stops: they are cancelled as they come.
  std::shared_ptr<BuildJob> stopping;
  auto cancelBuilds = [&] {
    const auto waiting = builds.queue.get();  // a copy: each cancel takes its job out of the queue
    for (const auto& job : waiting) builds.cancel(job->id);
    if (auto running = builds.current.get(); running && running != stopping) {
      stopping = running;
      builds.cancel(running->id);
    }
  };
  cancelBuilds();

  // The pipeline stops xcodebuild in stages; its end reaches the service on this loop. Past the
  // last stage nothing of the build runs any more.
  const auto deadline = std::chrono::steady_clock::now() + buildStopLimit(options_.builds.runnerTiming);
  while ((builds.current.get() || !builds.queue->empty()) && std::chrono::steady_clock::now() < deadline) {
    co_await tw::sleepFor(std::chrono::milliseconds(20));
    cancelBuilds();
  }
  if (builds.current.get()) Logger::app().error("A build was still running when Larkspire ended");

  history.save();
  if (auto connection = relay->connection()) {
    try {
      co_await connection->stop();
    } catch (const std::exception& e) {
      Logger::app().error("Could not close the relay connection: {}", e.what());
    }
  }
}

}  // namespace lark

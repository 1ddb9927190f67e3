#pragma once
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "LarkspireServer/Builds/BuildHistoryStore.hpp"
#include "LarkspireServer/Builds/BuildLogStore.hpp"
#include "LarkspireServer/Builds/BuildService.hpp"
#include "LarkspireServer/Catalog/DeviceMappingStore.hpp"
#include "LarkspireServer/Catalog/DeviceResolver.hpp"
#include "LarkspireServer/Catalog/DeviceStore.hpp"
#include "LarkspireServer/Catalog/ProjectStore.hpp"
#include "LarkspireServer/Cloud/CloudFiles.hpp"
#include "LarkspireServer/Host/Bundle.hpp"
#include "LarkspireServer/Host/ProcessRunner.hpp"
#include "LarkspireServer/Host/SleepPreventer.hpp"
#include "LarkspireServer/Host/ToolchainStatus.hpp"
#include "LarkspireServer/Host/UserDefaults.hpp"
#include "LarkspireServer/Sessions/PairedDeviceStore.hpp"
#include "LarkspireServer/Sessions/RelayTransport.hpp"
#include "LarkspireServer/Update/AppUpdater.hpp"
#include "Platform/IdleSleepInhibitor.hpp"
#include "TidewellKit/Support/Observable.hpp"
#include "TidewellKit/Support/Runtime.hpp"

namespace lark {

// The composition root: creates every long-lived store and service of the application in a fixed
// order, hooks catalog changes of the project store to the relay host, and starts the services
// once. It owns all of them for the life of the process.
//
// Threads: constructed, started and read on the main loop only (`mainLoop`); the services move
// their waiting work onto `background` themselves.
// Failures: construction has none; a missing or undecodable state file leaves its store empty.
// Start-up failures of iCloud, the relay and the updater stay in their own observed states.
// Cancellation: nothing is stopped before the process ends; shutDown() is the program's orderly
// end (it is not a state of the model).
class AppModel {
 public:
  struct Options {
    // The application's bundle, handed to the services that read it (iCloud delivery, the relay
    // host and its sessions, the updater) unless their own options name one; empty: Bundle::main().
    std::optional<Bundle> bundle;
    // Null: the process's settings.
    UserDefaults* defaults = nullptr;
    // Null: the logind inhibitor.
    std::shared_ptr<platform::IdleSleepInhibitor> inhibitor;
    // Empty: ToolchainStatus::check with the process's tool paths.
    std::function<tw::Task<ToolchainStatus>()> checkToolchain;
    // Empty: the devices devicectl lists.
    DeviceStore::ListDevices listDevices;
    CloudFiles::Options cloud;
    RelayTransport::Options relay;
    AppUpdater::Options updater;
    BuildService::Options builds;
    // Told the name of each construction and start step as it happens (tests follow the order).
    std::function<void(std::string_view)> trace;
  };

  AppModel(boost::asio::io_context& mainLoop, tw::Executor background);
  AppModel(boost::asio::io_context& mainLoop, tw::Executor background, Options options);
  ~AppModel();
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  // Starts the services once: three tasks on the main loop (toolchain check, re-inspection of
  // every project, refresh of the device list) that make their first step only after iCloud
  // delivery, the relay host and the updater have been started, in that order. Later calls do
  // nothing.
  void start();
  bool started() const { return started_; }

  // The last toolchain check; absent until the first one has finished. Observed: notifies only
  // when the value really changes.
  const tw::Observable<std::optional<ToolchainStatus>>& toolchain() const { return toolchain_; }
  void setToolchain(std::optional<ToolchainStatus> status);

  // The orderly end of the process: cancels the running and queued builds, and those that arrive
  // meanwhile (a running xcodebuild is stopped as a cancel stops it), waits until the build service
  // is idle, at most buildStopLimit() of the builds' runner timing, then saves the build history and
  // closes the relay connection. Main loop; completes there.
  tw::Task<void> shutDown();

  // How long the end waits for a cancelled build: the runner's staged stop kills a tool that
  // ignores the interrupt and the terminate at its last stage, the tool's output ends at most the
  // exit grace later, and the pipeline then closes its log.
  static constexpr std::chrono::nanoseconds pipelineClosing = std::chrono::seconds(1);
  static constexpr std::chrono::nanoseconds buildStopLimit(const ProcessRunner::Timing& runner) {
    return runner.stop.killAfter + runner.exitGrace + pipelineClosing;
  }

  boost::asio::io_context& mainLoop() { return mainLoop_; }
  UserDefaults& defaults() { return defaults_; }

  // Declaration order is construction order.
 private:
  boost::asio::io_context& mainLoop_;
  tw::Executor background_;
  Options options_;
  UserDefaults& defaults_;
  tw::Observable<std::optional<ToolchainStatus>> toolchain_;
  bool started_ = false;

 public:
  ProjectStore projects;
  DeviceStore devices;
  DeviceMappingStore deviceMappings;
  DeviceResolver resolver;
  BuildLogStore logs;
  BuildService builds;
  std::shared_ptr<CloudFiles> cloud;
  BuildHistoryStore history;
  SleepPreventer sleepPreventer;
  std::shared_ptr<AppUpdater> updater;
  PairedDeviceStore pairedDevices;
  std::shared_ptr<RelayTransport> relay;

 private:
  void note(std::string_view step) const;
  tw::Task<void> checkToolchainOnce();
  tw::Task<void> refreshProjectsOnce();
  tw::Task<void> refreshDevicesOnce();
};

}  // namespace lark

#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "LarkspireServer/Catalog/Project.hpp"
#include "TidewellKit/Models/BuildResult.hpp"
#include "TidewellKit/Models/BuildStatus.hpp"
#include "TidewellKit/Support/Types.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace lark {

// What the tray window reads from the services, copied on the main loop. The composition root
// fills one of these whenever an observed value changes and turns it into a MenuBarSnapshot.
// Plain values only: nothing here refers back to a live service.

// RelayTransport.state and pushError.
enum class RelayStateKind { failed, stopped, notConfigured, connecting, connected };
struct RelayInput {
  RelayStateKind kind = RelayStateKind::stopped;
  std::string failureText;  // the text of `failed`
  std::optional<std::string> pushError;

  friend bool operator==(const RelayInput&, const RelayInput&) = default;
};

// CloudFiles.state.
enum class CloudStateKind { disabled, failed, starting, running };
struct CloudInput {
  CloudStateKind kind = CloudStateKind::starting;
  std::string text;  // the text of `disabled` and `failed`

  friend bool operator==(const CloudInput&, const CloudInput&) = default;
};

// The updater's observed state and what the update section derives from it.
enum class UpdatePhase { idle, checking, installing };
struct ReleaseInput {
  std::string version;
  std::optional<std::string> build;
  std::string manualDownloadURL;
  std::optional<std::string> notes;

  friend bool operator==(const ReleaseInput&, const ReleaseInput&) = default;
};
struct UpdaterInput {
  bool isConfigured = false;
  std::optional<ReleaseInput> available;
  UpdatePhase phase = UpdatePhase::idle;
  std::optional<std::string> installError;
  std::optional<std::string> installBlocker;  // evaluated anew for every snapshot
  bool installsAutomatically = false;

  friend bool operator==(const UpdaterInput&, const UpdaterInput&) = default;
};

// The running copy's versions (Bundle.shortVersion, Bundle.buildVersion).
struct VersionInput {
  std::string shortVersion = "0";
  std::optional<std::string> buildVersion;

  friend bool operator==(const VersionInput&, const VersionInput&) = default;
};

// What the window shows of a build request.
struct RequestInput {
  tw::Uuid projectID;
  std::string scheme;
  std::string configuration;
  std::optional<std::string> deviceName;        // the target device, when the request names one
  std::optional<std::string> originDeviceName;  // the device that asked; absent for the Mac itself
};

// One build job as the window sees it.
struct JobInput {
  tw::Uuid id;
  RequestInput request;
  tw::BuildStatus status;
  std::optional<tw::BuildResult> result;
};

// BuildService.current, queue (oldest first) and history (newest first).
struct BuildsInput {
  std::optional<JobInput> current;
  std::vector<JobInput> queue;
  std::vector<JobInput> history;

  bool hasActiveBuilds() const { return current.has_value() || !queue.empty(); }
};

struct MenuBarInputs {
  // AppModel.toolchain: absent until the first check has finished.
  std::optional<std::vector<std::string>> toolchainProblems;
  RelayInput relay;
  CloudInput cloud;
  UpdaterInput updater;
  VersionInput running;
  BuildsInput builds;
  std::vector<Project> projects;      // the store's order
  std::filesystem::path iconsFolder;  // where ProjectStore keeps the icon PNGs
  bool preventSleep = false;          // SleepPreventer.isEnabled
  tw::Date now;                       // when the snapshot is made
};

}  // namespace lark

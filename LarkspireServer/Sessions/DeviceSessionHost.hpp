#pragma once
#include <string>

#include "TidewellKit/Models/BuildPhase.hpp"
#include "TidewellKit/Models/BuildRequestStatus.hpp"
#include "TidewellKit/Protocol/SessionPayloads.hpp"
#include "TidewellKit/Relay/RelayIdentity.hpp"
#include "TidewellKit/Support/Runtime.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace lark {

class BuildHistoryStore;
class BuildJob;
class BuildService;
class DeviceResolver;
class PairedDeviceStore;
class ProjectStore;

// What a device session needs of the relay host that owns it: the stores and services it answers
// from, the Mac's relay identity, the bookkeeping of builds that devices start, and the two things
// it asks of iCloud delivery. The relay host implements it; tests use a small host of their own.
//
// Everything is called on the main loop. The references stay valid as long as the host lives. A
// session holds the host only weakly; each request it answers holds the host from its start to its
// answer, and a request that finds the host gone is dropped.
class DeviceSessionHost {
 public:
  virtual ~DeviceSessionHost() = default;

  virtual PairedDeviceStore& devices() = 0;
  virtual BuildService& builds() = 0;
  virtual ProjectStore& projects() = 0;
  virtual DeviceResolver& resolver() = 0;
  virtual BuildHistoryStore& history() = 0;
  // The Mac's relay identity; null when it could not be loaded.
  virtual const tw::RelayIdentity* identity() const = 0;

  // Records the device as the owner of a build the build service just accepted, notes the build on
  // its paired record and files the request in the build history. Called right after the
  // submission, in the same step that answers the device; must not suspend.
  virtual void registerBuild(const BuildJob& job, const std::string& deviceID, const tw::Hello& hello,
                             tw::RequestedDeployMode requestedMode) = 0;
  // Keeps a Live Activity token for a build; true when this device is the build's registered owner
  // (the token is then kept), false otherwise (it is dropped).
  virtual bool setActivityToken(const std::string& token, const tw::Uuid& buildID, const std::string& deviceID) = 0;
  // The build's status as the history holds it, else made from the job.
  virtual tw::BuildRequestStatus currentRequestStatus(const BuildJob& job) const = 0;

  // Whether this build's iCloud container is configured and the application entitled to it (the
  // configuration check reports no problem). Says nothing about the account or the iCloud service.
  virtual bool cloudDeployAvailable() const = 0;
  // Deletes the build's uploaded app and install manifest in iCloud and forgets them in the upload
  // bookkeeping. Fails with a BuildError "iCloud is not ready on the Mac." while iCloud delivery has
  // no service, or with the deletion's own error.
  virtual tw::Task<void> deleteArtifacts(tw::Uuid buildID) = 0;
};

}  // namespace lark

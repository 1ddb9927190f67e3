#pragma once
#include <memory>
#include <optional>
#include <string>

#include "TidewellKit/Models/PeerRecord.hpp"
#include "TidewellKit/Support/Runtime.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace lark {

class CloudFiles;

// What the relay host asks of iCloud delivery: publishing the Mac's own Peer record, a device's
// Peer record, whether over-the-air deploys are configured, and the deletion of a build's uploads.
// The application's is CloudFiles (over()); tests give their own.
//
// Threads: everything is called on the main loop. Failures: as each operation says.
class RelayCloud {
 public:
  virtual ~RelayCloud() = default;

  // Stores the Mac's Peer record and publishes it once iCloud is running. Returns at once.
  virtual void setOwnPeer(tw::PeerRecord record) = 0;
  // The device's Peer record, or nothing when it is not there and when the lookup failed.
  virtual tw::Task<std::optional<tw::PeerRecord>> lookUpDevice(std::string deviceID) = 0;
  // The device's Peer record, or nothing when iCloud holds no valid one; throws when the question
  // could not be answered (iCloud not ready, or the fetch failed after its retries).
  virtual tw::Task<std::optional<tw::PeerRecord>> fetchDevicePeer(std::string deviceID) = 0;
  // Whether the build's iCloud container is configured and entitled.
  virtual bool cloudDeployAvailable() const = 0;
  // Deletes the build's uploaded app; throws a BuildError when it cannot.
  virtual tw::Task<void> deleteArtifacts(tw::Uuid buildID) = 0;

  // The relay host's view of the application's iCloud delivery.
  static std::shared_ptr<RelayCloud> over(std::shared_ptr<CloudFiles> files);
};

}  // namespace lark

#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "LarkspireServer/Builds/RemoteDeploying.hpp"
#include "LarkspireServer/Cloud/CloudKitBookkeeping.hpp"
#include "LarkspireServer/Cloud/CloudKitService.hpp"

namespace lark {

// The over-the-air deployer the build service gets once iCloud is set up: uploads a packed app as
// a BuildArtifact record with the bookkeeping around it.
//
// Threads: the operations run on the service's and the bookkeeping's strands; callers await them.
// Failures: unavailableReason never fails. upload throws the service's CloudKitError (the
// pipeline turns it into the build's error with CloudKitService::userFacingError) or tw::Cancelled.
class CloudKitRemoteDeployer : public RemoteDeploying {
 public:
  using Clock = std::function<tw::Date()>;

  // `now` empty = the system clock.
  static std::shared_ptr<CloudKitRemoteDeployer> create(std::shared_ptr<CloudKitService> service,
                                                        std::shared_ptr<CloudKitBookkeeping> bookkeeping,
                                                        std::string hostID, Clock now = {});

  const std::shared_ptr<CloudKitService>& service() const { return service_; }
  const std::shared_ptr<CloudKitBookkeeping>& bookkeeping() const { return bookkeeping_; }
  const std::string& hostID() const override { return hostID_; }

  tw::Task<std::optional<std::string>> unavailableReason() override;
  // Notes the record name before the transfer (an existing note keeps its time), uploads the
  // record with the file as its asset, and re-dates the note at the end of a successful upload.
  tw::Task<void> upload(Artifact artifact, std::function<void(double)> progress) override;

 private:
  CloudKitRemoteDeployer(std::shared_ptr<CloudKitService> service, std::shared_ptr<CloudKitBookkeeping> bookkeeping,
                         std::string hostID, Clock now);

  std::shared_ptr<CloudKitService> service_;
  std::shared_ptr<CloudKitBookkeeping> bookkeeping_;
  std::string hostID_;
  Clock now_;
};

}  // namespace lark

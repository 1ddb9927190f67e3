/*
 * Adapts the application's CloudFiles to the interface the relay host asks, passing the calls
 * straight on; only the answer about cloud deploys is derived here, from the configuration.
 */
#include "LarkspireServer/Sessions/RelayCloud.hpp"

#include "LarkspireServer/Cloud/CloudFiles.hpp"
#include "LarkspireServer/Cloud/CloudKitConfig.hpp"

namespace lark {

namespace {

class CloudFilesRelayCloud final : public RelayCloud {
 public:
  explicit CloudFilesRelayCloud(std::shared_ptr<CloudFiles> files) : files_(std::move(files)) {}

  void setOwnPeer(tw::PeerRecord record) override { files_->setOwnPeer(std::move(record)); }

  tw::Task<std::optional<tw::PeerRecord>> lookUpDevice(std::string deviceID) override {
    // The local copy lives in the coroutine frame, so CloudFiles stays alive across the await even
    // if this adapter is destroyed meanwhile.
    auto files = files_;
    auto lookingUp = files->lookUpDevice(std::move(deviceID));
    co_return co_await std::move(lookingUp);
  }

  tw::Task<std::optional<tw::PeerRecord>> fetchDevicePeer(std::string deviceID) override {
    auto files = files_;
    auto fetching = files->fetchDevicePeer(std::move(deviceID));
    co_return co_await std::move(fetching);
  }

  // A configuration without a reported problem counts as available, hence the negation.
  bool cloudDeployAvailable() const override { return !files_->config().configurationProblem(); }

  tw::Task<void> deleteArtifacts(tw::Uuid buildID) override {
    auto files = files_;
    auto deleting = files->deleteArtifacts(buildID);
    co_await std::move(deleting);
  }

 private:
  std::shared_ptr<CloudFiles> files_;
};

}  // namespace

std::shared_ptr<RelayCloud> RelayCloud::over(std::shared_ptr<CloudFiles> files) {
  return std::make_shared<CloudFilesRelayCloud>(std::move(files));
}

}  // namespace lark

#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "TidewellKit/Support/Runtime.hpp"

namespace lark {

// The over-the-air deployer a pipeline holds when iCloud delivery is set up: it tells whether an
// upload is possible now and uploads a packed app as a build artifact. Its operations run on the
// deployer's own executors; the pipeline only awaits them.
class RemoteDeploying {
 public:
  // One artifact to upload: the file and the build it belongs to.
  struct Artifact {
    std::string requestID;  // the build id's canonical text
    std::string kind;       // "ipa"
    std::filesystem::path fileURL;
  };

  virtual ~RemoteDeploying() = default;

  // This Mac's host identifier, written into the uploaded records.
  virtual const std::string& hostID() const = 0;

  // Nothing when an upload is possible now, otherwise the reason in words for the user.
  // Never fails: a failure to find out becomes the reason.
  virtual tw::Task<std::optional<std::string>> unavailableReason() = 0;

  // Uploads the artifact (with the bookkeeping around it). `progress` receives the uploaded
  // fraction, 0.0 to 1.0, on any thread. Fails with the deployer's errors or tw::Cancelled.
  virtual tw::Task<void> upload(Artifact artifact, std::function<void(double)> progress) = 0;
};

}  // namespace lark

/*
 * Uploads a packed app to iCloud and keeps a dated note of it for the later clean-up. The service
 * does the transfer, the bookkeeping holds the notes, and the record name ties the two together.
 * The order is fixed: note, transfer, new date. A transfer that throws skips the last step, so the
 * note keeps its earlier date.
 */
#include "LarkspireServer/Cloud/CloudKitRemoteDeployer.hpp"

#include "TidewellKit/Models/BuildArtifactRecord.hpp"
#include "TidewellKit/Models/CKSchema.hpp"

namespace lark {

std::shared_ptr<CloudKitRemoteDeployer> CloudKitRemoteDeployer::create(std::shared_ptr<CloudKitService> service,
                                                                       std::shared_ptr<CloudKitBookkeeping> bookkeeping,
                                                                       std::string hostID, Clock now) {
  return std::shared_ptr<CloudKitRemoteDeployer>(
      new CloudKitRemoteDeployer(std::move(service), std::move(bookkeeping), std::move(hostID), std::move(now)));
}

CloudKitRemoteDeployer::CloudKitRemoteDeployer(std::shared_ptr<CloudKitService> service,
                                               std::shared_ptr<CloudKitBookkeeping> bookkeeping, std::string hostID,
                                               Clock now)
    : service_(std::move(service)),
      bookkeeping_(std::move(bookkeeping)),
      hostID_(std::move(hostID)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

// Gives nothing when the account is available, the sign-in sentence for any other status, and a
// sentence with the error's description when the query throws. The status is asked for once per
// call, without retries.
tw::Task<std::optional<std::string>> CloudKitRemoteDeployer::unavailableReason() {
  std::exception_ptr failure;
  try {
    const auto status = co_await service_->accountStatus();
    if (status == platform::CloudAccountStatus::available) co_return std::nullopt;
    co_return std::string(
        "The Mac is not signed in to iCloud. Sign in under System Settings \u2192 Apple Account, with the same "
        "account as the iPhone.");
  } catch (...) {
    failure = std::current_exception();
  }
  co_return "iCloud cannot be reached: " + tw::describe(failure);
}

tw::Task<void> CloudKitRemoteDeployer::upload(Artifact artifact, std::function<void(double)> progress) {
  // A kind the schema does not map is filed as ipa.
  const auto kind = tw::CKSchema::artifactKind(artifact.kind).value_or(tw::CKSchema::ArtifactKind::ipa);
  const tw::BuildArtifactRecord value(artifact.requestID, kind, hostID_);
  // The same name dates the note twice. With an upload lifetime of 1800 seconds, a transfer noted
  // at 0 and finished at 600 is due for deletion after 2400, not after 1800.
  const auto name = value.recordID().recordName;
  // Noted before the transfer, so the periodic clean-up also removes an interrupted upload.
  co_await bookkeeping_->recordArtifact(name, now_());
  auto record = value.makeRecord(artifact.fileURL);
  co_await service_->upload(std::move(record), std::move(progress));
  // The clean-up counts from the end of the upload.
  co_await bookkeeping_->touchArtifact(name, now_());
}

}  // namespace lark

#include "LarkspireServer/Builds/OverTheAirStep.hpp"

#include <boost/asio/post.hpp>

#include "TidewellKit/Support/ByteCountFormatter.hpp"
#include "LarkspireServer/Builds/IpaPackager.hpp"
#include "LarkspireServer/CloudErrors/CloudKitError.hpp"

namespace lark {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tw::BuildError;
using tw::BuildErrorCode;
using tw::BuildPhase;

namespace {

std::optional<std::int64_t> fileSize(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

}  // namespace

OverTheAirStep::OverTheAirStep(const BuildPlan& plan, std::shared_ptr<BuildReporter> reporter, ProcessRunner runner,
                               ToolPaths tools, std::shared_ptr<RemoteDeploying> deployer,
                               std::string unavailableReason, fs::path workDirectory)
    : plan_(plan),
      reporter_(std::move(reporter)),
      runner_(std::move(runner)),
      tools_(std::move(tools)),
      deployer_(std::move(deployer)),
      unavailableReason_(std::move(unavailableReason)),
      workDirectory_(std::move(workDirectory)) {}

tw::Task<void> OverTheAirStep::run(fs::path app, tw::BuiltAppInfo info) {
  if (!deployer_)
    throw BuildError(BuildPhase::packaging, BuildErrorCode::cloudKitUnavailable,
                     "Over-the-air install is not available: " + unavailableReason_);

  reporter_->setPhase(BuildPhase::packaging, "Creating " + info.name + ".ipa\u2026", 0.72);
  const IpaPackager packager(runner_, IpaPackager::Settings{.ditto = tools_.ditto});
  const auto archive = co_await packager.makeIPA(app, workDirectory_);
  const auto archiveName = archive.filename().string();
  const auto createdSize = tw::ByteCountFormatter::fileSize(fileSize(archive).value_or(0));
  reporter_->appendLog({"Created " + archiveName + " (" + createdSize + ")."});

  co_await tw::checkCancellation();
  reporter_->setPhase(BuildPhase::uploading, "Uploading " + createdSize + " to iCloud\u2026", 0.75);

  const auto uploadSize = fileSize(archive);
  auto reporter = reporter_;
  const std::string uploadingLine = "Uploading " + archiveName + " (" +
                                    (uploadSize ? tw::ByteCountFormatter::fileSize(*uploadSize) : std::string("?")) +
                                    ") to iCloud\u2026";
  // Handed on without holding up the upload.
  asio::post(reporter->strand(), [reporter, uploadingLine] { reporter->appendLog({uploadingLine}); });

  RemoteDeploying::Artifact artifact{plan_.buildID.string(), "ipa", archive};
  // Reported on the cloud's own threads: each report becomes a task on our strand.
  auto progress = [strand = reporter_->strand(), weak = std::weak_ptr<BuildReporter>(reporter_)](double fraction) {
    asio::post(strand, [weak, fraction] {
      if (auto reporter = weak.lock()) reporter->setUploadProgress(fraction);
    });
  };
  std::exception_ptr failure;
  try {
    co_await deployer_->upload(std::move(artifact), std::move(progress));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (tw::isCancellation(failure)) throw tw::Cancelled();
    throw cloudKitUserFacingError(failure, BuildPhase::uploading, uploadSize);
  }
  // A running upload is never cancelled, so a cancellation that came meanwhile is only seen
  // here; without this check the build would end as succeeded although it was cancelled.
  co_await tw::checkCancellation();

  // Part of the step itself, on the strand, so the line is in the log before the build's closing
  // lines. Progress reports posted before the upload returned have already run: the strand is
  // first in, first out.
  reporter_->setUploadProgress(1.0);
  reporter_->appendLog({"Uploaded. The iPhone downloads the app from iCloud and removes it there."});
}

}  // namespace lark

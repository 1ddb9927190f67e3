// The over-the-air step of the pipeline against the fake deployer.
#include "LarkspireServer/Builds/OverTheAirStep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <sstream>
#include <thread>

#include "LarkspireServer/CloudErrors/CloudKitError.hpp"
#include "TidewellKit/Support/ByteCountFormatter.hpp"
#include "tests/LarkspireServer/Builds/AppBundleFixture.hpp"
#include "tests/support/FakeRemoteDeployer.hpp"
#include "tests/support/StandinToolchain.hpp"
#include "tests/support/TestSupport.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using buildtest::makeApp;
using tw::BuildErrorCode;
using tw::BuildPhase;

class OverTheAirIntegration : public ::testing::Test {
 protected:
  // The build ID is fixed because the tests spell out the request ID and the record name made from
  // it. The project ID is not checked and may be random.
  OverTheAirIntegration() {
    plan.buildID = *tw::Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    plan.project.id = tw::Uuid::random();
    plan.project.displayName = "App";
    plan.scheme = "App";
    plan.configuration = "Release";
    plan.requestedMode = tw::RequestedDeployMode::remote;
  }

  // The step of a remote build, with the reporter it reports through and the build's work directory.
  struct Step {
    std::shared_ptr<lark::BuildReporter> reporter;
    fs::path work;
    lark::OverTheAirStep step;

    // The reporter's strand, so the step runs on the same strand as the reporter it writes to.
    tw::Executor executor() const { return reporter->strand(); }
    const fs::path& workDirectory() const { return work; }
    std::optional<double> progress() const { return reporter->progress(); }
    BuildPhase phase() const { return reporter->phase(); }
    tw::Task<void> deployOverTheAir(fs::path app, tw::BuiltAppInfo info) {
      return step.run(std::move(app), std::move(info));
    }
  };

  // May be called more than once in a test: it replaces the log writer, while updates keeps what
  // earlier steps reported. The report callback holds this fixture, so the reporter must not
  // report after the fixture is gone.
  std::shared_ptr<Step> make(std::shared_ptr<lark::RemoteDeploying> remote) {
    log = std::make_shared<lark::BuildLogWriter>(dir / "build.log", std::vector<std::string>{"Larkspire log", ""});
    auto report = [this](const lark::PipelineUpdate& u) { updates.push_back(u); };
    auto reporter = std::make_shared<lark::BuildReporter>(runtime.main(), runtime.makeStrand(), log, report,
                                                          std::chrono::milliseconds(10));
    reporter->setDeployMode(tw::DeployMode::remote);
    const auto work = dir / "work" / plan.buildID.string();
    fs::create_directories(work);
    // The sentence is the reason shown when remote is null; it ends up behind "Over-the-air
    // install is not available: ".
    lark::OverTheAirStep step(plan, reporter, lark::ProcessRunner(runtime.background()), toolchain.paths(),
                              std::move(remote), "iCloud is not ready yet.", work);
    return std::make_shared<Step>(Step{reporter, work, std::move(step)});
  }

  // Runs the step on the pipeline's strand; `cancelWhen` (checked on the main loop) cancels it,
  // and `afterCancel` runs on the strand once the cancellation has been signalled.
  std::exception_ptr deploy(const std::shared_ptr<Step>& p, const fs::path& app,
                            std::function<bool()> cancelWhen = nullptr, std::function<void()> afterCancel = nullptr) {
    // Lives in this frame, as do error and done, which the completion handler takes by reference.
    // The loop below therefore turns until the handler has run.
    asio::cancellation_signal signal;
    std::exception_ptr error;
    bool done = false;
    // The display name Demo differs from the bundle MyApp.app on purpose of the checks: the
    // packaging detail uses the first, the archive's file name the second.
    tw::BuiltAppInfo info{"com.example.demo", "2.0", "9", "Demo", std::nullopt};
    auto body = [p, app, info]() -> tw::Task<void> { co_await p->deployOverTheAir(app, info); };
    // The coroutine runs on the strand, but its completion handler is bound to the main executor.
    // error and done are thus written by the thread that turns the loop below and need no lock.
    asio::co_spawn(
        p->executor(), body,
        asio::bind_cancellation_slot(signal.slot(), asio::bind_executor(runtime.main(), [&](std::exception_ptr e) {
                                       error = e;
                                       done = true;
                                     })));
    auto& io = runtime.mainLoop();
    // A loop that has run out of work returns at once until it is restarted. This matters for the
    // second deploy of a test.
    io.restart();
    bool cancelled = false;
    // Bounds the wait, so a step that hangs shows up as a failed check on done instead of a test
    // run that stands still.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      // Short slices give cancelWhen a chance to be checked between them.
      io.run_for(std::chrono::milliseconds(2));
      if (cancelWhen && !cancelled && cancelWhen()) {
        // Set before the post, so the signal is emitted at most once even if cancelWhen stays true
        // in later rounds.
        cancelled = true;
        // A cancellation signal must not be emitted while the coroutine runs on another thread;
        // posting to the strand keeps the two apart.
        asio::post(p->executor(), [&signal, afterCancel] {
          signal.emit(asio::cancellation_type::all);
          // Runs in the same strand handler, after the emit, so whatever it lets go on finds the
          // build already cancelled.
          if (afterCancel) afterCancel();
        });
      }
    }
    // Everything the step reports is part of it: once it has returned, its lines are in the log.
    EXPECT_TRUE(done);
    // Null when the step ended without an exception.
    return error;
  }

  // Reads the file back from disk instead of asking the writer, so a line counts once it has
  // really been written.
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::istringstream in(larktest::readText(dir / "build.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The first update of a phase shows the detail and progress it starts with; later updates of the
  // same phase may have moved on.
  std::optional<lark::PipelineUpdate> firstUpdate(BuildPhase phase) const {
    for (const auto& u : updates)
      if (u.phase == phase) return u;
    return std::nullopt;
  }

  // Declared first and so destroyed last, after the fixture has let go of the log writer and the
  // toolchain.
  larktest::TempDir dir;
  tw::Runtime runtime{2};
  larktest::StandinToolchain toolchain;
  lark::BuildPlan plan;
  std::shared_ptr<lark::BuildLogWriter> log;
  std::vector<lark::PipelineUpdate> updates;
  // Shared with the step, so a test can set failure or hold on it and read its records after the
  // upload.
  std::shared_ptr<larktest::FakeRemoteDeployer> deployer = std::make_shared<larktest::FakeRemoteDeployer>();
};

TEST_F(OverTheAirIntegration, PacksAndUploads) {
  const auto app = makeApp(dir / "Products", "MyApp.app");
  auto p = make(deployer);
  auto error = deploy(p, app);
  ASSERT_FALSE(error) << tw::describe(error);

  const auto archive = p->workDirectory() / "MyApp.ipa";
  // Taken from the archive just made, as its size is not fixed; the same text must appear in the
  // update and in the log.
  const auto size = tw::ByteCountFormatter::fileSize(std::int64_t(fs::file_size(archive)));
  auto packaging = firstUpdate(BuildPhase::packaging);
  ASSERT_TRUE(packaging);
  EXPECT_EQ(packaging->detail, "Creating Demo.ipa…");
  EXPECT_EQ(packaging->progress, 0.72);
  auto uploading = firstUpdate(BuildPhase::uploading);
  ASSERT_TRUE(uploading);
  EXPECT_EQ(uploading->detail, "Uploading " + size + " to iCloud…");
  EXPECT_EQ(uploading->progress, 0.75);
  // The step moves from 0.72 through 0.75 to 0.98 and leaves the last part of the bar unfilled.
  EXPECT_EQ(p->progress(), 0.98);

  auto uploads = deployer->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].artifact.requestID, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(uploads[0].artifact.kind, "ipa");
  EXPECT_EQ(uploads[0].artifact.fileURL, archive);
  // The record name is made of the request ID and the kind: artifact-<requestID>-ipa.
  EXPECT_EQ(uploads[0].recordName, "artifact-E621E1F8-C36C-495A-93FC-0C247A3E6E5F-ipa");
  EXPECT_EQ(uploads[0].fileSize, fs::file_size(archive));
  // This thread turns the main loop, so the upload must run on another one.
  EXPECT_NE(uploads[0].thread, std::this_thread::get_id());
  // The record is noted before the upload starts and stamped again after it, in this order.
  EXPECT_EQ(deployer->bookkeeping(),
            (std::vector<std::string>{"recorded " + uploads[0].recordName, "uploaded " + uploads[0].recordName}));

  const auto lines = logLines();
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("Created MyApp.ipa (" + size + ")."));
  EXPECT_TRUE(has("Uploading MyApp.ipa (" + size + ") to iCloud…"));
  EXPECT_TRUE(has("Uploaded. The iPhone downloads the app from iCloud and removes it there."));
}

TEST_F(OverTheAirIntegration, WithoutADeployerNothingHappens) {
  auto p = make(nullptr);
  auto error = deploy(p, makeApp(dir.path(), "MyApp.app"));
  try {
    std::rethrow_exception(error);
  } catch (const tw::BuildError& e) {
    EXPECT_EQ(e, tw::BuildError(BuildPhase::packaging, BuildErrorCode::cloudKitUnavailable,
                                "Over-the-air install is not available: iCloud is not ready yet."));
  }
  // The error names packaging, but the reporter never entered that phase: the deployer is checked
  // before anything is reported or run.
  EXPECT_EQ(p->phase(), BuildPhase::preparing);
  EXPECT_TRUE(toolchain.invocations().empty());
}

TEST_F(OverTheAirIntegration, UploadFailuresBecomeICloudTexts) {
  using Code = lark::CloudKitError::Code;
  const auto app = makeApp(dir.path(), "MyApp.app");
  deployer->failure = std::make_exception_ptr(lark::CloudKitError(Code::quotaExceeded, "Quota exceeded"));
  auto p = make(deployer);
  auto error = deploy(p, app);
  // Also shows that the archive is still in the work directory after a failed upload.
  const auto size = tw::ByteCountFormatter::fileSize(std::int64_t(fs::file_size(p->workDirectory() / "MyApp.ipa")));
  try {
    std::rethrow_exception(error);
  } catch (const tw::BuildError& e) {
    EXPECT_EQ(e.phase, BuildPhase::uploading);
    EXPECT_EQ(e.code, BuildErrorCode::iCloudQuotaExceeded);
    EXPECT_EQ(e.summary, "Your iCloud storage is full (the app is " + size + ").");
  }
  // The first bookkeeping stamp stays; the upload's end is not recorded.
  EXPECT_EQ(deployer->bookkeeping().size(), 1u);

  // A cancellation error of the deployer is a cancellation.
  deployer->failure = std::make_exception_ptr(tw::Cancelled());
  // A new step with the same deployer, whose failure is now the cancellation.
  auto again = make(deployer);
  EXPECT_TRUE(tw::isCancellation(deploy(again, app)));
}

TEST_F(OverTheAirIntegration, ACancellationDuringTheUploadIsNotASuccess) {
  // Keeps the upload waiting until release, so the cancellation is sure to fall inside it.
  deployer->hold = true;
  auto p = make(deployer);
  auto error = deploy(
      p, makeApp(dir.path(), "MyApp.app"), [&] { return deployer->waiting() == 1; }, [&] { deployer->release(); });
  // The upload itself ran to its end; the build is cancelled all the same.
  EXPECT_EQ(deployer->bookkeeping().size(), 2u);
  // The upload returned normally, so the step has to notice the cancellation afterwards; otherwise
  // error would be null here.
  ASSERT_TRUE(error);
  EXPECT_TRUE(tw::isCancellation(error));
  const auto lines = logLines();
  // The success line must be missing too, as it would tell the user of an install that was
  // cancelled.
  EXPECT_EQ(
      std::find(lines.begin(), lines.end(), "Uploaded. The iPhone downloads the app from iCloud and removes it there."),
      lines.end());
}

}  // namespace

// The over-the-air deployer: its readiness text and the bookkeeping around an upload.
#include <gtest/gtest.h>

#include "LarkspireServer/Cloud/CloudKitRemoteDeployer.hpp"
#include "Platform/FaultInjectingCloudDatabase.hpp"
#include "Platform/LocalCloudDatabase.hpp"
#include "TidewellKit/Models/CKSchema.hpp"
#include "tests/support/TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using lark::CloudKitRemoteDeployer;
using Request = platform::FaultInjectingCloudDatabase::Request;
using Status = platform::CloudAccountStatus;
using namespace std::chrono_literals;

constexpr const char* buildID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
const tw::Date t0 = std::chrono::sys_days(std::chrono::year(2026) / 12 / 21) + 18h;

class CloudKitRemoteDeployerTest : public ::testing::Test {
 protected:
  CloudKitRemoteDeployerTest() {
    // The fault layer wraps a local database kept in the temporary directory. The service talks to
    // the wrapper, so a test can make a request fail or hold an upload while records still get
    // stored.
    faults = std::make_shared<platform::FaultInjectingCloudDatabase>(
        platform::LocalCloudDatabase::create(dir.path(), "iCloud.test"));
    // Takes a duration and finishes at once, so a wait the service makes through it costs the test
    // no time.
    auto instant = [](std::chrono::nanoseconds) -> tw::Task<void> { co_return; };
    service = lark::CloudKitService::create(runtime.background(), "iCloud.test", faults, instant);
    bookkeeping = lark::CloudKitBookkeeping::create(runtime.background(), dir / "cloudkit-state.json");
    // The clock reads the member now at each call, so a test moves time by assigning to it.
    deployer = CloudKitRemoteDeployer::create(service, bookkeeping, "HOST-1", [this] { return now; });
    ipa = dir / "App.ipa";
    larktest::writeText(ipa, "ipa bytes");
  }
  // The deployer's clock points into this fixture, and now is declared after deployer, so it would
  // be destroyed first. Letting go of the objects here, users before what they use, and then
  // draining the loop finishes leftover work while all members still exist.
  ~CloudKitRemoteDeployerTest() override {
    deployer.reset();
    bookkeeping.reset();
    service.reset();
    faults.reset();
    larktest::drain(runtime.mainLoop());
  }
  template <class T>
  T run(tw::Task<T> task) {
    return larktest::runAsync(runtime.mainLoop(), std::move(task));
  }

  larktest::TempDir dir;
  tw::Runtime runtime{2};
  std::shared_ptr<platform::FaultInjectingCloudDatabase> faults;
  std::shared_ptr<lark::CloudKitService> service;
  std::shared_ptr<lark::CloudKitBookkeeping> bookkeeping;
  std::shared_ptr<CloudKitRemoteDeployer> deployer;
  tw::Date now = t0;
  fs::path ipa;
};

TEST_F(CloudKitRemoteDeployerTest, UnavailableReason) {
  const std::string signedOut =
      "The Mac is not signed in to iCloud. Sign in under System Settings \u2192 Apple Account, with the same account as "
      "the iPhone.";
  EXPECT_EQ(run(deployer->unavailableReason()), std::nullopt);
  // Every status other than available gives the same advice to sign in.
  for (auto status :
       {Status::couldNotDetermine, Status::restricted, Status::noAccount, Status::temporarilyUnavailable}) {
    faults->setAccountStatus(status);
    EXPECT_EQ(run(deployer->unavailableReason()), signedOut) << platform::accountStatusName(status);
  }
  // A failed status request is told apart from being signed out: the text carries the description
  // of the error instead.
  faults->failNext(Request::accountStatus,
                   {.code = platform::CloudErrorCode::networkUnavailable, .description = "The network is down."});
  EXPECT_EQ(run(deployer->unavailableReason()), "iCloud cannot be reached: The network is down.");
}

TEST_F(CloudKitRemoteDeployerTest, AnUploadIsNotedBeforeAndReDatedAfter) {
  const std::string name = std::string("artifact-") + buildID + "-ipa";
  faults->stallUploads();
  std::vector<double> fractions;
  bool done = false;
  // Started without waiting, because run would not return while the upload is stalled. The
  // callbacks hold references to fractions and done, so the test must pump the loop until done is
  // set.
  boost::asio::co_spawn(runtime.mainLoop(),
                        deployer->upload({buildID, "ipa", ipa}, [&](double f) { fractions.push_back(f); }),
                        [&](std::exception_ptr e) {
                          EXPECT_FALSE(e) << tw::describe(e);
                          done = true;
                        });
  auto& io = runtime.mainLoop();
  while (faults->stalledUploads() == 0) io.run_for(2ms);
  // Noted while the transfer runs.
  EXPECT_EQ(run(bookkeeping->snapshot()).artifacts.at(name), t0);
  // The clock moves only while the transfer is held, so the first note must read t0 and a date of
  // t0 + 75s can only come from a second note made after the release.
  now = t0 + 75s;
  faults->releaseUploads();
  while (!done) io.run_for(2ms);
  EXPECT_EQ(run(bookkeeping->snapshot()).artifacts.at(name), t0 + 75s);
  auto record = run(service->record(tw::CKSchema::artifactRecordID(buildID, tw::CKSchema::ArtifactKind::ipa)));
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->text("hostID"), "HOST-1");
  EXPECT_EQ(*record->text("requestID"), buildID);
  EXPECT_EQ(*record->text("kind"), "ipa");
  EXPECT_EQ(larktest::readText(record->asset("file")->fileURL), "ipa bytes");
  // Only that progress was reported is checked, not how often or with which values.
  EXPECT_FALSE(fractions.empty());
}

TEST_F(CloudKitRemoteDeployerTest, AFailedUploadKeepsItsFirstNote) {
  const std::string name = std::string("artifact-") + buildID + "-ipa";
  // An earlier note at t0 - 10s is in place before the upload begins at t0 + 5s. Noting the start
  // keeps the first date, and the failure means the re-dating after a finished upload is not
  // reached, so t0 - 10s remains.
  run(bookkeeping->recordArtifact(name, t0 - 10s));
  faults->failNext(Request::modifyRecords, {.code = platform::CloudErrorCode::quotaExceeded});
  now = t0 + 5s;
  // The progress callback may be null.
  EXPECT_THROW(run(deployer->upload({buildID, "ipa", ipa}, nullptr)), lark::CloudKitError);
  EXPECT_EQ(run(bookkeeping->snapshot()).artifacts.at(name), t0 - 10s);
}

}  // namespace

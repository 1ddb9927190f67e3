// The rules that fill the tray window's snapshot, as tables of cases.
#include <gtest/gtest.h>

#include "LarkspireServer/MenuBar/Model/MenuBarIcon.hpp"
#include "LarkspireServer/MenuBar/Model/MenuBarSnapshot.hpp"
#include "LarkspireServer/MenuBar/Model/ProblemRows.hpp"
#include "LarkspireServer/MenuBar/Model/ProjectRows.hpp"
#include "LarkspireServer/MenuBar/Model/QrCode.hpp"
#include "LarkspireServer/MenuBar/Model/UpdateSectionState.hpp"
#include "LarkspireServer/MenuBar/Model/WindowDialog.hpp"

namespace lark {
namespace {

using namespace std::chrono_literals;
using tw::BuildPhase;

// A fixed present, 438000 hours after the zero Date. Ages are computed from it and not from the
// clock, so boundary cases such as exactly 300 s give the same answer on every run.
const tw::Date now = tw::Date{} + std::chrono::hours(24 * 365 * 50);

// One random id serves as the job's, the request's and the status's id, so the three parts agree.
// Without a project argument the job gets a random project and belongs to none of the projects a
// test sets up.
JobInput job(BuildPhase phase, tw::Uuid project = tw::Uuid::random()) {
  JobInput j;
  j.id = tw::Uuid::random();
  j.request.id = j.id;
  j.request.projectID = project;
  j.request.scheme = "App";
  j.request.configuration = "Debug";
  j.status.buildID = j.id;
  j.status.phase = phase;
  return j;
}

// Adds to job() the result of a build that ended `ago` before now. Success is derived from the
// phase, so failed, cancelled and expired builds all carry success = false and differ only by
// phase.
JobInput finished(BuildPhase phase, std::chrono::seconds ago) {
  JobInput j = job(phase);
  j.result = tw::BuildResult{
      .buildID = j.id, .success = phase == BuildPhase::succeeded, .phase = phase, .finishedAt = now - ago};
  return j;
}

TEST(MenuBarIconTest, ChoosesTheImageForTheBuildState) {
  struct Case {
    const char* name;
    BuildsInput builds;
    MenuBarIcon expected;
  };
  // Has the failed phase but no result, hence no finishing time to compare with now. The icon must
  // depend on the result, not on the status alone.
  JobInput failedNoResult = job(BuildPhase::failed);
  // The error image lasts for less than 300 s: at 299 s it is shown, at exactly 300 s it is gone.
  // Only the front of the history counts, which is the newest build, and a running build outranks
  // it. Cancelled and expired builds are not errors, and queued work alone does not show the
  // building image.
  std::vector<Case> cases{
      {"nothing at all", {}, MenuBarIcon::idle},
      {"running, even right after a failure",
       {.current = job(BuildPhase::building), .history = {finished(BuildPhase::failed, 1s)}},
       MenuBarIcon::building},
      {"failed a moment ago", {.history = {finished(BuildPhase::failed, 10s)}}, MenuBarIcon::error},
      {"failed 299 s ago", {.history = {finished(BuildPhase::failed, 299s)}}, MenuBarIcon::error},
      {"failed exactly 300 s ago", {.history = {finished(BuildPhase::failed, 300s)}}, MenuBarIcon::idle},
      {"failed long ago", {.history = {finished(BuildPhase::failed, 3600s)}}, MenuBarIcon::idle},
      {"a newer success hides an older failure",
       {.history = {finished(BuildPhase::succeeded, 5s), finished(BuildPhase::failed, 10s)}},
       MenuBarIcon::idle},
      {"cancelled", {.history = {finished(BuildPhase::cancelled, 5s)}}, MenuBarIcon::idle},
      {"expired", {.history = {finished(BuildPhase::expired, 5s)}}, MenuBarIcon::idle},
      {"failed status without a result", {.history = {failedNoResult}}, MenuBarIcon::idle},
      {"only queued work", {.queue = {job(BuildPhase::queued)}}, MenuBarIcon::idle},
  };
  for (const auto& c : cases) EXPECT_EQ(iconImage(c.builds, now), c.expected) << c.name;
  EXPECT_EQ(imageName(MenuBarIcon::idle), "MenuBarIcon");
  EXPECT_EQ(imageName(MenuBarIcon::building), "MenuBarIconBuilding");
  EXPECT_EQ(imageName(MenuBarIcon::error), "MenuBarIconError");
}

// The relay's own state is looked at first: notConfigured and failed have their own texts, and the
// first case shows that a push error does not replace them. In the other states a push error is
// shown as it stands, even when the relay is stopped, and without one there is no row.
TEST(ProblemRowsTest, RemoteAccessRow) {
  struct Case {
    RelayInput relay;
    std::optional<std::string> expected;
  };
  std::vector<Case> cases{
      {{.kind = RelayStateKind::notConfigured, .pushError = "ignored"},
       "No relay server is configured (RELAY_URL in Config/Tidewell.xcconfig)."},
      {{.kind = RelayStateKind::failed, .failureText = "Connection refused"},
       "The relay server cannot be reached: Connection refused"},
      {{.kind = RelayStateKind::stopped}, std::nullopt},
      {{.kind = RelayStateKind::connecting}, std::nullopt},
      {{.kind = RelayStateKind::connected}, std::nullopt},
      {{.kind = RelayStateKind::connected, .pushError = "Notification push failed: gone"},
       "Notification push failed: gone"},
      {{.kind = RelayStateKind::stopped, .pushError = "Live Activity push failed: x"}, "Live Activity push failed: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(relayProblem(c.relay), c.expected);
}

// For iCloud, disabled and failed pass their text through, while starting and running give no row.
// For the toolchain, no value (no list given) and an empty list both mean nothing to show;
// otherwise the first problem stands for the whole list.
TEST(ProblemRowsTest, ICloudRowAndToolchainLine) {
  EXPECT_EQ(cloudProblem({CloudStateKind::disabled, "No container."}), "No container.");
  EXPECT_EQ(cloudProblem({CloudStateKind::failed, "Signed out."}), "Signed out.");
  EXPECT_EQ(cloudProblem({CloudStateKind::starting, ""}), std::nullopt);
  EXPECT_EQ(cloudProblem({CloudStateKind::running, ""}), std::nullopt);

  EXPECT_EQ(toolchainProblem(std::nullopt), std::nullopt);
  EXPECT_EQ(toolchainProblem(std::vector<std::string>{}), std::nullopt);
  EXPECT_EQ(toolchainProblem(std::vector<std::string>{"first", "second"}), "first");
}

TEST(ProjectRowsTest, ActiveJobTakesTheRunningJobThenTheQueueNeverTheHistory) {
  tw::Uuid p = tw::Uuid::random(), other = tw::Uuid::random();
  BuildsInput builds{.current = job(BuildPhase::building, p),
                     .queue = {job(BuildPhase::queued, other), job(BuildPhase::queued, p)},
                     .history = {finished(BuildPhase::failed, 1s)}};
  // Gives the finished job the same project, so a search that wrongly looked into the history
  // would find it once the queue is empty.
  builds.history[0].request.projectID = p;
  // The result is compared by address: activeJob returns a pointer into the given input, not a
  // copy. Such a pointer must not be used after the queue or the current job has changed.
  EXPECT_EQ(activeJob(builds, p), &*builds.current);

  builds.current.reset();
  EXPECT_EQ(activeJob(builds, p), &builds.queue[1]) << "first queued job of the project";
  // With no running job, each project finds its own entry: index 0 for other, index 1 for p,
  // whatever stands ahead of it.
  EXPECT_EQ(activeJob(builds, other), &builds.queue[0]);

  builds.queue.clear();
  EXPECT_EQ(activeJob(builds, p), nullptr) << "a finished job is never shown";
}

// An error wins whether or not the project was ever read. Without one, a missing lastRefreshed
// means the first reading is still to come, and a project that has been read needs no subtitle.
// The tooltip shows the error if there is one and otherwise the path.
TEST(ProjectRowsTest, Subtitle) {
  Project never{.path = "/p/A.xcodeproj"};
  Project inspected{.lastRefreshed = now};
  Project failing{.lastRefreshed = now, .lastError = "xcodebuild failed"};
  Project failingFirst{.lastError = "cannot read"};
  EXPECT_EQ(projectSubtitle(never), "Reading schemes…");
  EXPECT_EQ(projectSubtitle(inspected), std::nullopt);
  EXPECT_EQ(projectSubtitle(failing), "xcodebuild failed");
  EXPECT_EQ(projectSubtitle(failingFirst), "cannot read");
  EXPECT_EQ(projectTooltip(never), "/p/A.xcodeproj");
  EXPECT_EQ(projectTooltip(failing), "xcodebuild failed");
}

// The third part is the device the build is meant for, or failing that the device that asked for
// it. With neither, the summary ends after the configuration.
TEST(ProjectRowsTest, RequestSummary) {
  BuildRequest mac{.scheme = "App", .configuration = "Release"};
  BuildRequest named = mac;
  named.deviceName = "Ada's iPhone";
  BuildRequest fromDevice = mac;
  fromDevice.origin = BuildOrigin::device("Ada's iPad");
  // Copied from fromDevice, so it has both an asking device and a target; the expected text names
  // only the target.
  BuildRequest both = fromDevice;
  both.deviceName = "Vision Pro";
  EXPECT_EQ(requestSummary(mac), "App · Release");
  EXPECT_EQ(requestSummary(named), "App · Release · Ada's iPhone");
  EXPECT_EQ(requestSummary(fromDevice), "App · Release · Ada's iPad");
  EXPECT_EQ(requestSummary(both), "App · Release · Vision Pro");
}

// While queued, the detail text is ignored and the position counts the builds ahead: 1 takes the
// singular, 2 and more the plural. Zero, a negative number and no position all read "Queued". In
// the other phases tested, a detail is shown as it is, and an empty one is replaced by the phase's
// name.
TEST(ProjectRowsTest, StatusLine) {
  struct Case {
    BuildPhase phase;
    std::optional<std::int64_t> position;
    std::string detail;
    std::string expected;
  };
  std::vector<Case> cases{
      {BuildPhase::queued, 1, "ignored", "Waiting for 1 build ahead"},
      {BuildPhase::queued, 2, "", "Waiting for 2 builds ahead"},
      {BuildPhase::queued, 3, "", "Waiting for 3 builds ahead"},
      {BuildPhase::queued, 0, "Starting…", "Queued"},
      {BuildPhase::queued, std::nullopt, "", "Queued"},
      {BuildPhase::queued, -1, "", "Queued"},
      {BuildPhase::resolvingPackages, std::nullopt, "", "Resolving packages"},
      {BuildPhase::building, std::nullopt, "Compiling AppDelegate.swift", "Compiling AppDelegate.swift"},
  };
  for (const auto& c : cases) {
    tw::BuildStatus status{.phase = c.phase, .detail = c.detail, .queuePosition = c.position};
    EXPECT_EQ(statusLine(status), c.expected);
  }
}

// Rows keep the order of in.projects, and a job is attached to the row whose project id it
// carries. Here only busy, at index 0, has one; broken shows its error and idle has neither job
// nor subtitle.
TEST(MenuBarSnapshotTest, ProjectRowsFollowTheirJobs) {
  Project idle{.id = tw::Uuid::random(), .displayName = "Idle", .lastRefreshed = now};
  Project busy{.id = tw::Uuid::random(), .displayName = "Busy", .lastRefreshed = now};
  Project broken{.id = tw::Uuid::random(), .displayName = "Broken", .lastRefreshed = now, .lastError = "bad"};
  MenuBarInputs in;
  in.now = now;
  in.iconsFolder = "/icons";
  in.projects = {busy, broken, idle};
  in.builds.current = job(BuildPhase::building, busy.id);
  in.builds.current->status.progress = 0.4;
  in.builds.current->status.detail = "Compiling";
  MenuBarSnapshot s = makeSnapshot(in);
  ASSERT_EQ(s.projects.size(), 3u);
  EXPECT_EQ(s.projects[0].job->summary, "App · Debug");
  EXPECT_DOUBLE_EQ(s.projects[0].job->progress, 0.4);
  EXPECT_EQ(s.projects[0].job->statusLine, "Compiling");
  EXPECT_EQ(s.projects[0].subtitle, std::nullopt);
  // The path is the icons folder joined with the project's own file name; no such file exists
  // here, so the path is given without a check that it is there.
  EXPECT_EQ(s.projects[0].iconFile, std::filesystem::path("/icons") / busy.iconFileName());
  EXPECT_EQ(s.projects[1].subtitle, "bad");
  // The text alone does not tell an error from a plain notice such as "Reading schemes…", so the
  // row carries a flag for it.
  EXPECT_TRUE(s.projects[1].subtitleIsError);
  EXPECT_EQ(s.projects[1].tooltip, "bad");
  EXPECT_FALSE(s.projects[2].job);
  EXPECT_EQ(s.icon, MenuBarIcon::building);
  EXPECT_TRUE(s.buildsActive);

  in.builds.current->status.progress.reset();
  EXPECT_DOUBLE_EQ(makeSnapshot(in).projects[0].job->progress, 0) << "no progress: an empty bar";
}

// The toolchain problem has its own field and is not among the rows, so three troubled inputs give
// two rows. Remote access comes before iCloud. "Licence" is not shown because only the first
// toolchain problem is.
TEST(MenuBarSnapshotTest, ProblemRowsInOrder) {
  MenuBarInputs in;
  in.toolchainProblems = std::vector<std::string>{"No Xcode", "Licence"};
  in.relay = {.kind = RelayStateKind::failed, .failureText = "timed out"};
  in.cloud = {CloudStateKind::failed, "Signed out"};
  MenuBarSnapshot s = makeSnapshot(in);
  EXPECT_EQ(s.toolchainProblem, "No Xcode");
  ASSERT_EQ(s.problems.size(), 2u);
  EXPECT_EQ(s.problems[0], (ProblemRow{"Remote access", "The relay server cannot be reached: timed out"}));
  EXPECT_EQ(s.problems[1], (ProblemRow{"iCloud", "Signed out"}));

  in.relay = {.kind = RelayStateKind::connected};
  in.cloud = {CloudStateKind::running, ""};
  EXPECT_TRUE(makeSnapshot(in).problems.empty());
}

// An available release with build 7 unless told otherwise; passing nullopt gives one without a
// build number.
ReleaseInput release(std::optional<std::string> build = "7") {
  return {.version = "1.2", .build = build, .manualDownloadURL = "https://larkspire.app/Larkspire.dmg"};
}

TEST(UpdateSectionStateTest, Texts) {
  VersionInput running{.shortVersion = "1.0", .buildVersion = "3"};
  // A configured updater is not enough: without an available release there is no section at all,
  // not an empty one.
  EXPECT_EQ(updateSectionState({.isConfigured = true}, running, false), std::nullopt) << "nothing available";

  auto s = updateSectionState({.available = release()}, running, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sentence, "Larkspire 1.2 (7) is available. You have 1.0 (3).");
  EXPECT_EQ(s->notes, std::nullopt);
  EXPECT_EQ(s->problem, std::nullopt);
  EXPECT_FALSE(s->showsDownload);
  EXPECT_TRUE(s->installEnabled);
  EXPECT_EQ(s->statusText, std::nullopt);

  // The build number in parentheses is left out on each side where it is missing, together with
  // its brackets and the space before them.
  s = updateSectionState({.available = release(std::nullopt)}, VersionInput{.shortVersion = "1.0"}, false);
  EXPECT_EQ(s->sentence, "Larkspire 1.2 is available. You have 1.0.");
}

// Checking and installing both disable the button, but only installing sets the flag and the
// status text. A blocker turns the button into a download and leaves it enabled. An installation
// error takes the blocker's place as the problem without changing the button. The waiting text
// needs three things at once: automatic installation, active builds and no installation error.
TEST(UpdateSectionStateTest, ButtonsAndStatusForEveryState) {
  struct Case {
    const char* name;
    UpdaterInput updater;
    bool buildsActive;
    bool showsDownload, installEnabled, installing;
    std::optional<std::string> problem, status;
  };
  const std::string blocker = "Move Larkspire to the Applications folder and open it from there to install updates.";
  std::vector<Case> cases{
      {"idle", {.available = release()}, false, false, true, false, std::nullopt, std::nullopt},
      {"checking",
       {.available = release(), .phase = UpdatePhase::checking},
       false,
       false,
       false,
       false,
       std::nullopt,
       std::nullopt},
      {"installing",
       {.available = release(), .phase = UpdatePhase::installing},
       false,
       false,
       false,
       true,
       std::nullopt,
       "Installing…"},
      {"failed installation",
       {.available = release(), .installError = "It is not signed by team X: bad"},
       false,
       false,
       true,
       false,
       "It is not signed by team X: bad",
       std::nullopt},
      {"blocked", {.available = release(), .installBlocker = blocker}, false, true, true, false, blocker, std::nullopt},
      {"error wins over blocker, button stays Download",
       {.available = release(), .installError = "boom", .installBlocker = blocker},
       false,
       true,
       true,
       false,
       "boom",
       std::nullopt},
      {"waits for builds",
       {.available = release(), .installsAutomatically = true},
       true,
       false,
       true,
       false,
       std::nullopt,
       "Installs when the builds have finished."},
      {"automatic but idle builds",
       {.available = release(), .installsAutomatically = true},
       false,
       false,
       true,
       false,
       std::nullopt,
       std::nullopt},
      {"automatic after a failure does not wait",
       {.available = release(), .installError = "boom", .installsAutomatically = true},
       true,
       false,
       true,
       false,
       "boom",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The running version is left empty because the sentence, the only text built from it, is not
    // compared here.
    auto s = updateSectionState(c.updater, {}, c.buildsActive);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->showsDownload, c.showsDownload) << c.name;
    EXPECT_EQ(s->installEnabled, c.installEnabled) << c.name;
    EXPECT_EQ(s->installing, c.installing) << c.name;
    EXPECT_EQ(s->problem, c.problem) << c.name;
    EXPECT_EQ(s->statusText, c.status) << c.name;
  }
}

TEST(UpdateSectionStateTest, OnlyHttpsDownloadsOpen) {
  struct Case {
    const char* url;
    bool opens;
  };
  std::vector<Case> cases{{"https://larkspire.app/L.dmg", true},
                          {"HTTPS://larkspire.app/L.dmg", true},
                          {"http://larkspire.app/L.dmg", false},
                          {"file:///tmp/L.dmg", false},
                          {"javascript:alert(1)", false},
                          {"https:///nohost", false},
                          {"", false},
                          {"larkspire.app/L.dmg", false}};
  for (const auto& c : cases) EXPECT_EQ(isOpenableDownloadURL(c.url), c.opens) << c.url;
}

// The second argument is passed on as preventSleep. Checking is disabled while a check runs, but
// an updater that is not configured still leaves checkEnabled true; whether it is configured is
// told by a separate flag.
TEST(UpdateSectionStateTest, SettingsFollowTheUpdater) {
  EXPECT_EQ(settingsState({}, true), (SettingsState{.preventSleep = true, .checkEnabled = true}));
  auto s = settingsState({.isConfigured = true, .phase = UpdatePhase::checking, .installsAutomatically = true}, false);
  EXPECT_TRUE(s.updaterConfigured);
  EXPECT_FALSE(s.checkEnabled);
  EXPECT_TRUE(s.installsAutomatically);
}

TEST(WindowDialogTest, RemovalDialogRemovesTheProjectItWasBuiltFor) {
  Project p{.id = tw::Uuid::random(), .displayName = "Weather"};
  std::vector<tw::Uuid> removed;
  // The callback only records ids, so the test sees both how often the action runs and which
  // project it names.
  WindowDialog d = removalDialog(p, [&](const tw::Uuid& id) { removed.push_back(id); });
  EXPECT_EQ(d.title, "Remove Weather?");
  EXPECT_EQ(d.message, "This project will no longer be buildable with Larkspire. The files will not be deleted.");
  EXPECT_EQ(d.destructiveTitle, "Remove");
  // Kept before p is overwritten. The action must still pass this id, so it has to hold its own
  // copy and not a reference to the project.
  const tw::Uuid named = p.id;
  p = Project{.id = tw::Uuid::random(), .displayName = "Other"};  // the list changed meanwhile
  d.action();
  EXPECT_EQ(removed, std::vector<tw::Uuid>{named});
}

// Two dialogs with the same texts are different because each gets its own id when it is made. A
// copy keeps the id, so it stays equal even after its title changes.
TEST(WindowDialogTest, DialogsAreEqualByIdOnly) {
  WindowDialog a{.title = "T", .message = "M"};
  WindowDialog b{.title = "T", .message = "M"};
  EXPECT_NE(a, b);
  WindowDialog c = a;
  c.title = "other";
  EXPECT_EQ(a, c);
}

TEST(WindowDialogTest, UpdateCheckDialogs) {
  using K = UpdateCheckOutcome::Kind;
  // The updater's message is shown unchanged. With no destructive title and no action, this dialog
  // only informs.
  auto failed = checkResultDialog({K::failed, "The update server answered with HTTP 404."}, {});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->title, "Update Check Failed");
  EXPECT_EQ(failed->message, "The update server answered with HTTP 404.");
  EXPECT_FALSE(failed->destructiveTitle);
  EXPECT_FALSE(failed->action);

  auto upToDate = checkResultDialog({K::upToDate, ""}, {.shortVersion = "1.0.0", .buildVersion = "12"});
  EXPECT_EQ(upToDate->title, "Larkspire Is Up to Date");
  EXPECT_EQ(upToDate->message, "Version 1.0.0 (12) is the newest version.");
  // Without a build number the sentence loses the parentheses, as the update sentence does.
  EXPECT_EQ(checkResultDialog({K::upToDate, ""}, {.shortVersion = "1.0.0"})->message,
            "Version 1.0.0 is the newest version.");
  // A found update gives no dialog.
  EXPECT_EQ(checkResultDialog({K::found, ""}, {}), std::nullopt);

  int installs = 0;
  WindowDialog confirm = installConfirmation([&] { ++installs; });
  EXPECT_EQ(confirm.title, "Install Update Now?");
  EXPECT_EQ(confirm.message, "Larkspire restarts to install the update, which stops the running and queued builds.");
  EXPECT_EQ(confirm.destructiveTitle, "Install");
  confirm.action();
  // One in total: building the dialog does not start the installation, and running its action
  // starts it once.
  EXPECT_EQ(installs, 1);
}

// Lower-case letters are outside the alphanumeric mode of QR codes, which is why the address is
// stored as bytes. A version v symbol has 17 + 4v modules a side, so version 2 gives 17 + 8 = 25.
TEST(QrCodeTest, EncodesAtLevelM) {
  auto code = QrCode::encode("https://larkspire.app");
  ASSERT_TRUE(code);
  // 21 characters in byte mode at level M need version 2: 25 modules a side.
  EXPECT_EQ(code->width, 25);
  // One entry for each module, 25 × 25, with no quiet zone included; whoever draws the code has to
  // add the margin.
  EXPECT_EQ(code->modules.size(), 625u);
  EXPECT_TRUE(code->dark(0, 0)) << "finder pattern corner";
  // The finder pattern covers rows and columns 0 to 6, so (7, 7) is the corner of the light border
  // around it.
  EXPECT_FALSE(code->dark(7, 7)) << "separator";
}

}  // namespace
}  // namespace lark

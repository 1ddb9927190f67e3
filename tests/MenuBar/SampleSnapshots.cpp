/*
 * Builds the inputs that the UI tests feed to the tray window. Each full set starts from
 * quietInputs(), a state with nothing to report, and changes only the fields its case is about, so
 * whatever is needed to keep the window quiet belongs there. project() and job() make the parts. A
 * job finds its project by id, and ids are random on each call, so the same Project object has to
 * go into both the list and the job.
 */
#include "tests/MenuBar/SampleSnapshots.hpp"

namespace menubartest {

using tw::BuildPhase;

// 24 * 365 * 56 hours are 20440 days after the epoch of tw::Date. Leap days are not counted; what
// matters is that the value never changes.
tw::Date sampleNow() { return tw::Date{} + std::chrono::hours(24 * 365 * 56); }

Project project(const std::string& name, bool inspected) {
  Project p;
  p.id = tw::Uuid::random();
  p.displayName = name;
  p.path = "/home/ada/Developer/" + name + "/" + name + ".xcodeproj";
  p.schemes = {name};
  p.configurations = {"Debug", "Release"};
  // Without lastRefreshed the row reads "Reading schemes…", as Sketchpad does, even though the
  // schemes above are filled in.
  if (inspected) p.lastRefreshed = sampleNow();
  return p;
}

JobInput job(const Project& project, BuildPhase phase) {
  JobInput j;
  j.id = tw::Uuid::random();
  j.request.projectID = project.id;
  j.request.scheme = project.displayName;
  j.request.configuration = "Debug";
  j.status.buildID = j.id;
  j.status.phase = phase;
  return j;
}

MenuBarInputs quietInputs() {
  MenuBarInputs in;
  in.now = sampleNow();
  in.toolchainProblems = std::vector<std::string>{};
  in.relay.kind = RelayStateKind::connected;
  in.cloud.kind = CloudStateKind::running;
  in.running = {.shortVersion = "1.0.0", .buildVersion = "1"};
  in.updater.isConfigured = true;
  // The order matters: updateInputs() takes projects[1] for its running build, and tests pick
  // projects by index too.
  in.projects = {project("Field Notes"), project("Lighthouse"), project("Weather")};
  return in;
}

MenuBarInputs rowStateInputs() {
  MenuBarInputs in = quietInputs();
  Project idle = project("Weather");
  Project reading = project("Sketchpad", false);
  Project failing = project("Ledger");
  failing.lastError = "xcodebuild -list failed: The project file Ledger.xcodeproj is damaged and cannot be opened.";
  Project queuedOne = project("Notebook");
  Project queuedThree = project("Field Notes");
  Project queuedNone = project("Atlas");
  Project building = project("Lighthouse");
  Project macBuild = project("Menu Tool");
  // Tests read projects[2] and projects[7] by index for the failing and the idle row, so a new
  // project is best added at the end.
  in.projects = {queuedNone, queuedThree, failing, building, macBuild, queuedOne, reading, idle};

  JobInput running = job(building, BuildPhase::building);
  running.request.deviceName = "Ada's iPhone";
  running.status.progress = 0.42;
  running.status.detail = "Compiling ContentView.swift";
  in.builds.current = running;

  JobInput one = job(queuedOne, BuildPhase::queued);
  // Position 1 gives "Waiting for 1 build ahead" and 3 gives "Waiting for 3 builds ahead"; the job
  // without a position just says "Queued".
  one.status.queuePosition = 1;
  one.request.originDeviceName = "Ada's iPad";
  JobInput three = job(queuedThree, BuildPhase::queued);
  three.status.queuePosition = 3;
  three.request.originDeviceName = "Ada's iPhone";
  JobInput none = job(queuedNone, BuildPhase::queued);
  // The only job that is not Debug, and a queued one that names its target in deviceName instead
  // of originDeviceName. The row shows either name as the last part of its summary.
  none.request.configuration = "Release";
  none.request.deviceName = "Vision Pro";
  JobInput mac = job(macBuild, BuildPhase::resolvingPackages);
  // Queued behind the running build, but already reporting its own phase.
  in.builds.queue = {one, three, none, mac};
  return in;
}

MenuBarInputs problemInputs() {
  MenuBarInputs in = quietInputs();
  in.toolchainProblems = std::vector<std::string>{"Xcode was not found. Install Xcode and select it with xcode-select.",
                                                  "A second problem that stays hidden."};
  in.relay = {.kind = RelayStateKind::failed, .failureText = "The connection timed out after 10 seconds."};
  in.cloud = {CloudStateKind::failed,
              "This Mac is not signed in to iCloud. Sign in under System Settings to "
              "deliver builds over the air."};
  return in;
}

MenuBarInputs updateInputs(UpdateSample sample) {
  MenuBarInputs in = quietInputs();
  UpdaterInput& u = in.updater;
  // A release on offer is enough to show the section, so the idle sample adds nothing to it.
  u.available = ReleaseInput{.version = "1.2.0",
                             .build = "14",
                             .manualDownloadURL = "https://larkspire.app/download/Larkspire-1.2.0.dmg",
                             .notes =
                                 "Builds start faster after a restart. The tray window shows the queue position "
                                 "of every waiting build. Fixes a crash when a device disconnects during an "
                                 "upload."};
  const std::string blocker = "Larkspire can't replace itself in /opt. Install the update by hand.";
  switch (sample) {
    case UpdateSample::idle: break;
    case UpdateSample::checking: u.phase = UpdatePhase::checking; break;
    case UpdateSample::installing: u.phase = UpdatePhase::installing; break;
    case UpdateSample::waiting:
      // The waiting text needs both: automatic installation switched on and a build that is still
      // running.
      u.installsAutomatically = true;
      in.builds.current = job(in.projects[1], tw::BuildPhase::building);
      break;
    case UpdateSample::blocked: u.installBlocker = blocker; break;
    case UpdateSample::failed:
      u.installError =
          "The update could not be verified: It is not signed by team LARKSPIRE1: the signature does "
          "not match.";
      break;
    case UpdateSample::blockedAndFailed:
      u.installBlocker = blocker;
      u.installError = "The download failed: The network connection was lost.";
      break;
    case UpdateSample::noNotes:
      u.available->notes.reset();
      u.available->build.reset();
      break;
    case UpdateSample::plainHttp:
      // The download button appears only when installing is blocked, so the blocker is needed
      // before the http address can show its effect on that button.
      u.installBlocker = blocker;
      u.available->manualDownloadURL = "http://larkspire.app/download/Larkspire-1.2.0.dmg";
      break;
  }
  return in;
}

}  // namespace menubartest

// The updater against an HTTPS update server on loopback: checks, automatic and manual
// installation, every verification that refuses a download, the swap and the relaunch command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include "LarkspireServer/Host/UserDefaults.hpp"
#include "LarkspireServer/Update/AppUpdater.hpp"
#include "LarkspireServer/Update/CodeSignature.hpp"
#include "LarkspireServer/Update/UpdateError.hpp"
#include "LarkspireServer/Update/UpdateManifest.hpp"
#include "tests/LarkspireServer/Update/UpdateTestSupport.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/Waiting.hpp"

using namespace std::chrono_literals;
using lark::AppUpdater;
using Phase = AppUpdater::Phase;
namespace fs = std::filesystem;

namespace {

// The installed copy and the ordinary releases carry this ID and the team below. A case that must
// be refused for one of them changes it on one side alone.
const std::string bundleID = "app.test.Larkspire";
const std::string team = "TESTTEAM";

// A file system that cannot swap two names in one step: the swap is two renames.
bool noExchange(const fs::path&, const fs::path&) { return false; }

// Whether the file system under `folder` swaps two names in one step.
bool exchangeWorksIn(const fs::path& folder) {
  // Tried on two real files in the folder itself, because the exchange needs both names to exist
  // and depends on the file system they are on. Both files are removed again, so later looks into
  // the folder do not meet them.
  const auto a = folder / "exchange-a", b = folder / "exchange-b";
  larktest::writeText(a, "a");
  larktest::writeText(b, "b");
  bool works = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
  fs::remove(a);
  fs::remove(b);
  return works;
}

// Lets a test say whether builds are running. The answers are worked out from the fields at each
// call, so a change is seen the next time the updater asks.
class FakeBuilds : public AppUpdater::Builds {
 public:
  bool hasCurrentJob() const override { return current; }
  bool hasQueuedJobs() const override { return queued > 0; }
  bool current = false;
  int queued = 0;
};

// Gives each test an installed copy of version 1.0, a loopback HTTPS server that offers releases,
// and an updater whose restart and exit are recorded instead of carried out. A test usually
// publishes a release, makes an updater, runs its tasks on the main loop, and then compares the
// error, the installed version and the leftover folders.
class AppUpdaterTest : public ::testing::Test {
 protected:
  // The members are ready before this body runs, so the server's authority file and the bundle's
  // path can be used here. Trusting that authority is what lets the updater accept the server's
  // certificate.
  AppUpdaterTest() {
    ::setenv("SSL_CERT_FILE", server.authorityFile().c_str(), 1);
    updatetest::makeBundle(installed, info("1.0", "1"));
  }
  // The environment belongs to the whole process, so the setting must not reach the tests that
  // follow.
  ~AppUpdaterTest() override { ::unsetenv("SSL_CERT_FILE"); }

  // The same contents serve for the installed copy and for new releases. The address in it names
  // the test server, which therefore has to be running before the first bundle is made.
  std::map<std::string, std::string> info(const std::string& version, const std::string& build) const {
    return {{"CFBundleIdentifier", bundleID},
            {"CFBundleShortVersionString", version},
            {"CFBundleVersion", build},
            {"CFBundleExecutable", "larkspire-server"},
            {"TWTeamID", team},
            {"TWUpdateURL", server.url("/latest.json")}};
  }

  // With its defaults this describes a correct release that is newer than the installed one. A
  // case spoils one field, so that the refusal it expects has a single cause.
  struct Release {
    std::string version = "2.0";
    std::string build = "2";
    // Lets the manifest promise another version than the bundle in the zip really has.
    std::string manifestVersion;  // empty: `version`
    std::string identifier = bundleID;
    std::optional<tw::crypto::Ed25519PrivateKey> signer;  // empty: the team's key
    // Runs between signing and zipping, so what it changes in the bundle is not covered by the
    // signature.
    std::function<void(const fs::path&)> afterSigning;
    // Adds entries to the zip alone, after those of the bundle. The manifest's checksum still
    // fits, because it is taken from the finished zip.
    std::function<void(updatetest::ZipWriter&)> extraEntries;
    std::optional<std::string> sha256;  // empty: the zip's own
    bool withoutChecksum = false;
    std::string executable = "larkspire-server";  // the program the bundle's Info.plist names
  };

  // Builds, signs and zips a release and serves it with its manifest.
  void publish(const Release& r) {
    // Each call gets a folder of its own, counted from staging-1. The test with a file manifest
    // relies on that first name.
    auto staging = dir / ("staging-" + std::to_string(++published_));
    auto app = staging / "Larkspire.app";
    auto bundleInfo = info(r.version, r.build);
    bundleInfo["CFBundleIdentifier"] = r.identifier;
    bundleInfo["CFBundleExecutable"] = r.executable;
    updatetest::makeBundle(app, bundleInfo, "#!/bin/sh\necho larkspire " + r.version + "\n");
    // The bundle has to be complete before it is signed, since the signature covers its files. The
    // changes meant to break it follow in the next step.
    lark::CodeSignature::sign(app, r.identifier, r.signer ? *r.signer : teamKey);
    if (r.afterSigning) r.afterSigning(app);
    auto zip = staging / "Larkspire.zip";
    {
      // The inner block ends the writer's life before the zip is read back, so that the archive is
      // complete by then.
      updatetest::ZipWriter writer(zip);
      writer.tree(app, "Larkspire.app/");
      if (r.extraEntries) r.extraEntries(writer);
    }
    auto bytes = larktest::readText(zip);
    lark::UpdateManifest manifest{.version = r.manifestVersion.empty() ? r.version : r.manifestVersion,
                                  .build = r.build,
                                  .url = "Larkspire.zip",
                                  .notes = "Fixes."};
    if (!r.withoutChecksum)
      manifest.sha256 = r.sha256 ? *r.sha256 : tw::hexString(tw::crypto::sha256(tw::toBytes(bytes)));
    // Setting a route again replaces the earlier answer, so a test can publish one release after
    // another.
    server.set("/latest.json", {.body = manifest.encode()});
    server.set("/Larkspire.zip", {.body = bytes});
    // Holds the real checksum even when the manifest was given a wrong one, because the expected
    // error names both.
    zipHash = tw::hexString(tw::crypto::sha256(tw::toBytes(bytes)));
    zipBytes = bytes;
  }

  // Short waits keep the tests quick, while the hour between checks means that a scheduled check
  // runs once in a test. The two callbacks record what the updater asks for; really starting a
  // copy or ending the process would end the test run.
  AppUpdater::Options options() {
    AppUpdater::Options o;
    o.firstCheckDelay = 10ms;
    o.checkInterval = 1h;
    o.idleBuildsInterval = 20ms;
    o.manifestTimeout = 2s;
    o.downloadTimeout = 2s;
    // Opened at each call, so options made after an installation describe the copy that stands
    // there now.
    o.bundle = lark::Bundle::open(installed);
    o.defaults = &defaults;
    o.publicKey = tw::hexString(teamKey.publicKey().rawRepresentation());
    o.arguments = {"--headless"};
    o.startDetached = [this](const lark::Command& c) { relaunches.push_back(c); };
    o.terminate = [this] { ++terminations; };
    return o;
  }

  std::shared_ptr<AppUpdater> makeUpdater(AppUpdater::Options o) {
    return AppUpdater::create(runtime.main(), runtime.background(), builds, std::move(o));
  }
  std::shared_ptr<AppUpdater> makeUpdater() { return makeUpdater(options()); }
  // Switches automatic installation off in the stored settings. That stays so for the updaters a
  // test makes later, not just for this one.
  std::shared_ptr<AppUpdater> makeManualUpdater() {
    defaults.set(lark::defaults_key::installUpdatesAutomatically, false);
    return makeUpdater();
  }

  template <class T>
  T run(tw::Task<T> task) {
    // Drives the main loop until the task has ended and hands on its result or its exception.
    return larktest::runAsync(runtime.mainLoop(), std::move(task));
  }
  // Runs the main loop until `condition` holds or `limit` passes.
  bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = larktest::kWaitLimit) {
    auto& io = runtime.mainLoop();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      // A loop that has run out of work counts as stopped and would return at once, so it is
      // restarted before each slice. The condition is looked at between slices of 5 ms. One that
      // is never true simply lets the loop run for the given time.
      io.restart();
      io.run_for(5ms);
    }
    return condition();
  }

  // Checks and installs the published release by hand with these options; the install's error.
  std::optional<std::string> installManually(AppUpdater::Options o) {
    defaults.set(lark::defaults_key::installUpdatesAutomatically, false);
    auto updater = makeUpdater(std::move(o));
    if (!run(updater->check())) {
      ADD_FAILURE() << "no release to install";
      // Returned besides the recorded failure, so that a caller expecting no error does not take
      // this for a successful installation.
      return "no release";
    }
    run(updater->install());
    return updater->installError().get();
  }

  // Read from the disk at each call, so it tells what really stands at the path and not what an
  // updater believes.
  std::string installedVersion() const { return lark::Bundle::open(installed)->shortVersion(); }
  // Work folders lie beside the bundle. An empty list after an installation, failed or not, shows
  // that it cleaned up after itself.
  std::vector<fs::path> workFolders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(installed.parent_path()))
      if (e.path().filename().string().starts_with(".Larkspire-update-")) out.push_back(e.path());
    return out;
  }
  // Gives an empty text when the check succeeds, which then matches none of the errors that the
  // callers expect.
  std::string checkFailure(AppUpdater& updater) {
    try {
      run(updater.check());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // The order of these members matters. The folder comes first because others are made inside it,
  // and the runtime comes after all that its work uses, so that it is destroyed before them.
  larktest::TempDir dir;
  updatetest::TestUpdateServer server{dir / "tls"};
  fs::path installed = dir / "Applications" / "Larkspire.app";
  // A key made without arguments is a new one each time, so another such key stands for a signer
  // who is not the team.
  tw::crypto::Ed25519PrivateKey teamKey;
  lark::UserDefaults defaults{dir / "defaults.json"};
  std::shared_ptr<FakeBuilds> builds = std::make_shared<FakeBuilds>();
  std::vector<lark::Command> relaunches;
  int terminations = 0;
  std::string zipHash;
  std::string zipBytes;
  tw::Runtime runtime{2};

 private:
  int published_ = 0;
};

}  // namespace

TEST_F(AppUpdaterTest, NoUpdateWhenTheManifestNamesThisVersion) {
  // The same version and the same build as the installed copy: the check succeeds but offers
  // nothing.
  publish({.version = "1.0", .build = "1"});
  auto updater = makeUpdater();
  EXPECT_TRUE(updater->isConfigured());
  EXPECT_EQ(run(updater->check()), std::nullopt);
  EXPECT_FALSE(updater->available()->has_value());
  EXPECT_EQ(updater->phase().get(), Phase::idle);
  auto requests = server.requests();
  // One request, for the manifest: without a newer release the zip is not asked for.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/latest.json");
  EXPECT_EQ(requests[0].userAgent, "LarkspireServer/1.0");
}

TEST_F(AppUpdaterTest, InstallsANewerReleaseAndRelaunches) {
  publish({});
  auto updater = makeManualUpdater();
  std::vector<Phase> phases;
  // The observer hears changes and not the phase it starts with, which is why the expected list
  // below begins with checking. The token has to be kept for as long as the observation should
  // last.
  auto token = updater->phase().observe([&](Phase p) { phases.push_back(p); });

  auto found = run(updater->check());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->versionText(), "2.0 (2)");
  EXPECT_EQ(found->downloadURL.buffer(), server.url("/Larkspire.zip"));
  EXPECT_EQ(updater->available().get(), found);
  EXPECT_EQ(server.requestCount("/Larkspire.zip"), 0u);  // nothing installs by itself here

  run(updater->install());
  // No error is half of the proof. The version on the disk, the signature of the installed copy
  // and the empty list of work folders show that the swap was carried through.
  EXPECT_EQ(updater->installError().get(), std::nullopt);
  EXPECT_EQ(installedVersion(), "2.0");
  EXPECT_EQ(lark::CodeSignature::verify(installed, bundleID, teamKey.publicKey()), std::nullopt);
  EXPECT_TRUE(workFolders().empty());
  // After a successful installation the phase stays at installing, because the program is about to
  // end.
  EXPECT_EQ(phases, (std::vector<Phase>{Phase::checking, Phase::idle, Phase::installing}));
  EXPECT_EQ(server.requests().back().userAgent, "LarkspireServer/1.0");

  ASSERT_EQ(relaunches.size(), 1u);
  EXPECT_EQ(relaunches[0].executable, "/bin/sh");
  // In the shell, "sh" is $0, the process number $1 and the program $2. The loop asks every 0.2
  // seconds whether the old process still exists; shift then drops its number, and exec runs the
  // new program with the old arguments. The new copy thus starts only after the old one has gone.
  EXPECT_EQ(
      relaunches[0].arguments,
      (std::vector<std::string>{
          "-c", "while /bin/kill -0 \"$1\" 2>/dev/null; do /bin/sleep 0.2; done; shift; exec \"$@\"", "sh",
          std::to_string(::getpid()), (installed / "Contents" / "bin" / "larkspire-server").string(), "--headless"}));
  EXPECT_EQ(terminations, 1);
}

// A relaunch that cannot start leaves this copy running, with the reason in the log and in the
// update section; the new copy is in place for the next start.
TEST_F(AppUpdaterTest, ARelaunchThatCannotStartLeavesTheProgramRunning) {
  struct Case {
    std::string name;
    Release release;
    bool spawnFails;
    std::function<std::string()> reason;
  };
  // The first failure comes from starting the shell. The second must be noticed before that, since
  // the shell itself would start well and fail over the missing program when nobody is left to
  // report it.
  const std::vector<Case> cases = {
      {"the shell cannot be started",
       {.version = "2.0"},
       true,
       [] { return std::string("Could not run /bin/sh: Resource temporarily unavailable"); }},
      {"the new copy names a program it does not hold",
       {.version = "3.0", .executable = "missing-server"},
       false,
       [&] {
         return "Could not run " + (installed / "Contents/bin/missing-server").string() + ": No such file or directory";
       }},
  };
  // Each case really replaces the installed copy. The second release is therefore 3.0, because 2.0
  // would no longer be newer by then.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.release);
    // Made inside the loop so that the bundle is read again after the previous case has replaced
    // it.
    auto o = options();
    if (c.spawnFails)
      o.startDetached = [](const lark::Command&) {
        throw tw::Error("Could not run /bin/sh: Resource temporarily unavailable");
      };
    defaults.set(lark::defaults_key::installUpdatesAutomatically, false);
    larktest::LogCapture log;
    auto updater = makeUpdater(o);
    ASSERT_TRUE(run(updater->check()));
    run(updater->install());
    // The program must not end when nothing will take its place.
    EXPECT_EQ(terminations, 0);
    EXPECT_TRUE(relaunches.empty());
    EXPECT_EQ(installedVersion(), c.release.version);
    // Back to idle, unlike after a relaunch that worked, so the updater can be used again.
    EXPECT_EQ(updater->phase().get(), Phase::idle);
    EXPECT_EQ(updater->installError().get(),
              "Larkspire was updated but could not restart: " + c.reason() + ". Quit Larkspire and open it again.");
    EXPECT_TRUE(log.contains("Relaunch failed: " + c.reason())) << ::testing::PrintToString(log.lines());
  }
}

TEST_F(AppUpdaterTest, InstallsFromAFileManifest) {
  // Neither this manifest nor the one written below names a checksum, so the signature alone
  // vouches for the zip.
  publish({.withoutChecksum = true});
  auto folder = dir / "file-updates";
  fs::create_directories(folder);
  // The first publish of a test puts its zip under staging-1.
  larktest::writeText(folder / "Larkspire.zip", larktest::readText(dir / "staging-1" / "Larkspire.zip"));
  larktest::writeText(folder / "latest.json", R"({"version":"2.0","build":"2","url":"Larkspire.zip"})");
  auto o = options();
  auto bundleInfo = info("1.0", "1");
  // The blanks around the address must be trimmed. The path begins with a slash, so the address
  // has the three slashes of a file URL.
  bundleInfo["TWUpdateURL"] = "  file://" + (folder / "latest.json").string() + "\t";
  o.bundle = lark::Bundle(installed, bundleInfo);
  defaults.set(lark::defaults_key::installUpdatesAutomatically, false);
  auto updater = makeUpdater(o);
  ASSERT_TRUE(run(updater->check()));
  run(updater->install());
  EXPECT_EQ(updater->installError().get(), std::nullopt);
  EXPECT_EQ(installedVersion(), "2.0");
  // Both the manifest and the zip must have come from the folder, without the update server being
  // asked.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AppUpdaterTest, AutomaticInstallWaitsForTheBuildsToFinish) {
  publish({});
  builds->current = true;
  builds->queued = 2;
  auto updater = makeUpdater();
  EXPECT_TRUE(updater->installsAutomatically().get());
  // The check returns the release without waiting for the builds; the installation is left to the
  // main loop.
  ASSERT_TRUE(run(updater->check()));
  EXPECT_TRUE(updater->waitsForIdleBuilds());

  // A time of 100 ms covers about five looks at the builds, 20 ms apart, and none of them may
  // start the download.
  runUntil([] { return false; }, 100ms);
  EXPECT_EQ(server.requestCount("/Larkspire.zip"), 0u);
  // With the queue empty, the build that is still running must hold the installation back on its
  // own.
  builds->queued = 0;
  runUntil([] { return false; }, 60ms);
  EXPECT_EQ(server.requestCount("/Larkspire.zip"), 0u);

  builds->current = false;
  // The answer changes at once, before the main loop has run again, so it follows from the builds
  // themselves and not from the last look at them.
  EXPECT_FALSE(updater->waitsForIdleBuilds());
  ASSERT_TRUE(runUntil([&] { return terminations == 1; }));
  EXPECT_EQ(installedVersion(), "2.0");
  EXPECT_EQ(relaunches.size(), 1u);
}

// With no build running, the installation after a check begins at once, not one interval later.
TEST_F(AppUpdaterTest, AutomaticInstallAfterACheckStartsAtOnce) {
  publish({});
  auto o = options();
  // With an hour between looks at the builds, the installation can only come from one made right
  // after the check.
  o.idleBuildsInterval = 1h;
  auto updater = makeUpdater(o);
  ASSERT_TRUE(run(updater->check()));
  ASSERT_TRUE(runUntil([&] { return terminations == 1; }));
  EXPECT_EQ(installedVersion(), "2.0");
}

TEST_F(AppUpdaterTest, SwitchingOffWhileWaitingInstallsNothing) {
  publish({});
  builds->current = true;
  auto updater = makeUpdater();
  ASSERT_TRUE(run(updater->check()));
  // Has to end the wait that the check began, as well as store the setting.
  updater->setInstallsAutomatically(false);
  EXPECT_EQ(defaults.optionalBoolean(lark::defaults_key::installUpdatesAutomatically), false);
  builds->current = false;
  // At one look every 20 ms, a wait that had not been ended would have found the builds idle
  // several times by now.
  runUntil([] { return false; }, 150ms);
  EXPECT_EQ(server.requestCount("/Larkspire.zip"), 0u);
  EXPECT_EQ(installedVersion(), "1.0");

  // Writing the value it already has writes nothing; switching on with idle builds installs at once.
  fs::remove(defaults.file());
  // The settings file was removed just before, so a needless write would show by bringing it back.
  updater->setInstallsAutomatically(false);
  EXPECT_FALSE(fs::exists(defaults.file()));
  // No new check is made here: the release found earlier is still known and is installed from
  // that.
  updater->setInstallsAutomatically(true);
  EXPECT_EQ(defaults.optionalBoolean(lark::defaults_key::installUpdatesAutomatically), true);
  ASSERT_TRUE(runUntil([&] { return terminations == 1; }));
  EXPECT_EQ(installedVersion(), "2.0");
}

// Every download the updater must refuse: the installed copy stays as it is and nothing is left over.
TEST_F(AppUpdaterTest, RefusesDownloadsThatDoNotVerify) {
  // The error is a function because some texts need a value, such as the zip's checksum, that
  // exists only after the case has been published.
  struct Case {
    std::string name;
    Release release;
    std::function<std::string()> error;
  };
  const std::string rejected = "The downloaded update was rejected: ";
  const std::string notSigned = rejected + "It is not signed by team " + team + ": ";
  // Each case passes the check of the manifest and fails later. In "not newer" the manifest
  // promises 2.0 while the app in the zip is 1.0, so the version has to be compared again after
  // unpacking.
  const std::vector<Case> cases = {
      {"checksum mismatch",
       {.sha256 = std::string(64, 'a')},
       [&] {
         return rejected + "The zip's checksum is " + zipHash + ", latest.json says " + std::string(64, 'a') + ".";
       }},
      {"signed by another key",
       {.signer = tw::crypto::Ed25519PrivateKey()},
       [&] { return notSigned + "The signature does not match the team's key."; }},
      {"tampered file",
       {.afterSigning = [](const fs::path& app) { larktest::writeText(app / "Contents/bin/larkspire-server", "evil"); }},
       [&] { return notSigned + "Contents/bin/larkspire-server was modified."; }},
      {"extra file",
       {.afterSigning = [](const fs::path& app) { larktest::writeText(app / "Contents/Resources/extra.so", "x"); }},
       [&] { return notSigned + "Contents/Resources/extra.so is not covered by the signature."; }},
      {"unsigned",
       {.afterSigning = [](const fs::path& app) { fs::remove(app / "Contents/CodeSignature"); }},
       [&] { return notSigned + "Contents/CodeSignature is missing."; }},
      {"not newer",
       {.version = "1.0", .build = "1", .manifestVersion = "2.0"},
       [&] { return rejected + "The app in the zip (1.0) is not newer than this one (1.0)."; }},
      {"another bundle id",
       {.identifier = "app.other.App"},
       [&] { return rejected + "The zip does not contain an app with the bundle ID " + bundleID + "."; }},
      {"zip escaping its folder",
       {.extraEntries = [](updatetest::ZipWriter& z) { z.file("../../escaped.txt", "x"); }},
       [&] {
         return "The update could not be installed: The download is not a valid zip archive: ../../escaped.txt would "
                "be written outside its folder.";
       }},
  };
  // The cases can share one installed copy because each must leave it at 1.0, so each next release
  // is offered again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.release);
    auto updater = makeManualUpdater();
    ASSERT_TRUE(run(updater->check()));
    run(updater->install());
    EXPECT_EQ(updater->installError().get(), c.error());
    EXPECT_EQ(updater->phase().get(), Phase::idle);
    EXPECT_EQ(installedVersion(), "1.0");
    // The work folder must go after a refusal too, whichever step refused the download.
    EXPECT_TRUE(workFolders().empty());
    EXPECT_TRUE(relaunches.empty());
    // The entry climbs two folders from where it is unpacked. From the "unpacked" folder inside a
    // work folder that leads beside the installed bundle; the folder above is looked at as well.
    EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
    EXPECT_FALSE(fs::exists(installed.parent_path() / "escaped.txt"));
  }

  // A missing zip is the server's answer.
  publish({});
  // The manifest still offers the release, so the check succeeds and the failure belongs to the
  // installation.
  server.set("/Larkspire.zip", {.status = 404});
  auto updater = makeManualUpdater();
  ASSERT_TRUE(run(updater->check()));
  run(updater->install());
  EXPECT_EQ(updater->installError().get(), "The update server answered with HTTP 404.");
}

// An update host decides neither the download's size nor what it unpacks to: past a limit the
// installation fails with its text, and nothing of it stays on the disk.
TEST_F(AppUpdaterTest, TheDownloadAndWhatItUnpacksToAreBounded) {
  const std::string unpacking = "The update could not be installed: The download is not a valid zip archive: ";
  struct Case {
    std::string name;
    std::function<void(AppUpdater::Options&)> limit;
    // A chunked answer does not say its length in advance, so the limit has to be applied to the
    // bytes as they arrive.
    bool chunked;
    std::string error;
  };
  // The first two limits stop the download itself, the others the unpacking. Each is set far below
  // what the small test release needs: 1000 bytes, for instance, appear in the text as 1 KB.
  const std::vector<Case> cases = {
      {"a download that says its length", [](auto& o) { o.downloadSizeLimit = 1000; }, false,
       "The download is larger than 1 KB."},
      {"a download that does not", [](auto& o) { o.downloadSizeLimit = 1000; }, true,
       "The download is larger than 1 KB."},
      {"unpacked bytes", [](auto& o) { o.archiveLimits.bytes = 10; }, false,
       unpacking + "it unpacks to more than 10 bytes."},
      {"entries", [](auto& o) { o.archiveLimits.entries = 3; }, false, unpacking + "it holds more than 3 entries."},
      {"time", [](auto& o) { o.archiveLimits.time = std::chrono::seconds(0); }, false,
       unpacking + "unpacking did not finish within 0 seconds."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish({});
    // Serves the same bytes again in another form. It must follow publish, which sets the ordinary
    // route.
    if (c.chunked) server.set("/Larkspire.zip", {.body = zipBytes, .chunked = true});
    auto o = options();
    defaults.set(lark::defaults_key::installUpdatesAutomatically, false);
    // Applied to a fresh set of options, so a limit of one case does not reach the next.
    c.limit(o);
    auto updater = makeUpdater(o);
    ASSERT_TRUE(run(updater->check()));
    run(updater->install());
    EXPECT_EQ(updater->installError().get(), c.error);
    EXPECT_EQ(installedVersion(), "1.0");
    EXPECT_TRUE(workFolders().empty());
    EXPECT_TRUE(relaunches.empty());
  }
}

TEST_F(AppUpdaterTest, AFailedSwapRollsBack) {
  publish({});
  int failures = 0;
  auto o = options();
  // Answering false sends the installer to the way with two renames: the old copy goes aside
  // first, then the new one takes its place. A roll-back is needed only there.
  o.exchangeItems = noExchange;
  o.moveItem = [&](const fs::path& from, const fs::path& to) {
    // Fails the first move of the new copy to the installed path. The roll-back goes to the same
    // path, but from a folder named old.app, so it is let through.
    if (to == installed && from.filename() == "Larkspire.app" && failures++ == 0)
      throw tw::Error("Could not move the new copy: Device or resource busy.");
    if (::rename(from.c_str(), to.c_str()) != 0) throw tw::Error("rename failed");
  };
  defaults.set(lark::defaults_key::installUpdatesAutomatically, false);
  auto updater = makeUpdater(o);
  ASSERT_TRUE(run(updater->check()));
  run(updater->install());
  EXPECT_EQ(updater->installError().get(),
            "The update could not be installed: Could not move the new copy: Device or resource busy.");
  // The old copy had already been moved aside when the failure came, so finding 1.0 here proves
  // that it was put back.
  EXPECT_EQ(installedVersion(), "1.0");
  EXPECT_TRUE(workFolders().empty());
  EXPECT_TRUE(relaunches.empty());
}

// When even the roll-back fails, the previous copy is never deleted and the error says where it is.
TEST_F(AppUpdaterTest, AFailedRollBackKeepsTheOldBundle) {
  publish({});
  auto o = options();
  o.exchangeItems = noExchange;
  o.moveItem = [&](const fs::path& from, const fs::path& to) {
    // Refuses each move to the installed path, which stops the new copy and the roll-back alike.
    // The move of the old copy into the work folder still succeeds.
    if (to == installed) throw tw::Error("Could not move " + from.filename().string() + ": Read-only file system.");
    if (::rename(from.c_str(), to.c_str()) != 0) throw tw::Error("rename failed");
  };
  defaults.set(lark::defaults_key::installUpdatesAutomatically, false);
  auto updater = makeUpdater(o);
  ASSERT_TRUE(run(updater->check()));
  run(updater->install());

  auto folders = workFolders();
  // The work folder is kept on purpose here, since it holds the only copy of the previous version.
  ASSERT_EQ(folders.size(), 1u);
  auto backup = folders[0] / "old.app";
  // The text carries the reason of the first failure, the move of Larkspire.app, and not that of
  // the roll-back. The path lets the user find the old copy.
  EXPECT_EQ(updater->installError().get(),
            "The update could not be installed: Could not move Larkspire.app: Read-only file system. The previous "
            "version could not be put back and is kept in " +
                backup.string() + ".");
  // The kept folder must still be a whole bundle that opens, not just a name on the disk.
  ASSERT_TRUE(lark::Bundle::open(backup));
  EXPECT_EQ(lark::Bundle::open(backup)->shortVersion(), "1.0");
  EXPECT_EQ(updater->phase().get(), Phase::idle);
  EXPECT_TRUE(relaunches.empty());
}

// An application stands at the bundle's path throughout the swap, and the previous copy is gone after it.
TEST_F(AppUpdaterTest, TheSwapLeavesAnApplicationAtThePathThroughout) {
  // Where the exchange is not possible, the installer uses two renames, and between them no
  // application stands at the path.
  if (!exchangeWorksIn(installed.parent_path())) GTEST_SKIP() << "this file system cannot swap in one step";
  publish({});
  std::vector<std::string> gaps;
  auto o = options();
  // Looks at the installed path after each rename. With two renames, the first would move the old
  // copy away and be recorded here as a gap.
  o.moveItem = [&](const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw tw::Error("rename failed");
    if (!lark::Bundle::open(installed)) gaps.push_back(from.filename().string() + " -> " + to.string());
  };
  EXPECT_EQ(installManually(o), std::nullopt);
  EXPECT_EQ(gaps, std::vector<std::string>{});
  EXPECT_EQ(installedVersion(), "2.0");
  EXPECT_TRUE(workFolders().empty());
  EXPECT_EQ(relaunches.size(), 1u);
}

// A swap the file system refuses changes nothing: nothing to roll back, nothing left over.
TEST_F(AppUpdaterTest, AFailedOneStepSwapChangesNothing) {
  publish({});
  auto o = options();
  // Counting the moves shows whether the installer went on to rename the bundle after the swap had
  // failed.
  int moves = 0;
  o.moveItem = [&](const fs::path& from, const fs::path& to) {
    ++moves;
    if (::rename(from.c_str(), to.c_str()) != 0) throw tw::Error("rename failed");
  };
  // Throwing differs from answering false: false means that the file system has no such swap and
  // allows the two renames, while an error ends the installation.
  o.exchangeItems = [](const fs::path&, const fs::path&) -> bool {
    throw tw::Error("Could not swap: Device or resource busy.");
  };
  EXPECT_EQ(installManually(o), "The update could not be installed: Could not swap: Device or resource busy.");
  EXPECT_EQ(installedVersion(), "1.0");
  EXPECT_TRUE(workFolders().empty());
  EXPECT_TRUE(relaunches.empty());
  // The download's and the unpacked app's moves only; no rename of the bundle was tried.
  EXPECT_EQ(moves, 2);
}

// At start, the work folders of interrupted updates go: only those of the exact name, of this
// user, that no installation holds and that hold no previous copy.
TEST_F(AppUpdaterTest, LeftoverWorkFoldersOfInterruptedUpdates) {
  const auto parent = installed.parent_path();
  // Each entry says whether the cleaning must take it, and makes itself at its path.
  struct Entry {
    std::string name;
    bool removed;
    std::function<void(const fs::path&)> make;
  };
  // The state left by an update that was interrupted while it was downloading.
  auto withDownload = [](const fs::path& p) { larktest::writeText(p / "update.zip.part", "zip"); };
  // A name must be the prefix and then exactly six letters or digits. That leaves out "toolong1",
  // "ab.def" with its full stop, and the last one, which lacks the leading dot. A fitting name is
  // not enough: a plain file, a link and a folder that holds old.app all stay.
  const std::vector<Entry> entries = {
      {".Larkspire-update-a1B2c3", true, withDownload},
      {".Larkspire-update-Zz9900", true, [](const fs::path& p) { fs::create_directories(p / "unpacked"); }},
      {".Larkspire-update-old123", false,
       [&](const fs::path& p) { updatetest::makeBundle(p / "old.app", info("1.0", "1")); }},
      {".Larkspire-update-toolong1", false, withDownload},
      {".Larkspire-update-ab.def", false, withDownload},
      {".Larkspire-update-fileXX", false, [](const fs::path& p) { larktest::writeText(p, "a file"); }},
      {".Larkspire-update-linkXX", false, [&](const fs::path& p) { fs::create_directory_symlink(dir / "linked", p); }},
      {"Larkspire-update-a1B2c3", false, withDownload},
  };
  // The target of the link holds a file, so that following the link while removing would be
  // noticed.
  fs::create_directories(dir / "linked");
  larktest::writeText(dir / "linked" / "keep.txt", "x");
  for (const auto& e : entries) e.make(parent / e.name);
  // An installation of another copy of this bundle is under way in this one.
  const auto running = parent / ".Larkspire-update-Run123";
  withDownload(running);
  // The lock belongs to this opening of the folder. When the cleaning opens the folder anew, it
  // meets the lock even though both run in the same process.
  int held = ::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  larktest::LogCapture log;
  // Two of the entries may go. The locked folder has a fitting name as well, but it is not counted
  // while the lock is held.
  EXPECT_EQ(lark::UpdateInstaller::removeLeftoverWorkFolders(*lark::Bundle::open(installed)), 2u);
  for (const auto& e : entries) {
    std::error_code ec;
    // Asks about the entry itself without following it, so the link counts as kept only if the
    // link is still there.
    EXPECT_EQ(fs::symlink_status(parent / e.name, ec).type() == fs::file_type::not_found, e.removed) << e.name;
  }
  EXPECT_TRUE(fs::exists(running / "update.zip.part"));
  EXPECT_TRUE(fs::exists(dir / "linked" / "keep.txt"));
  EXPECT_TRUE(lark::Bundle::open(installed));
  // The folder with the previous copy is not passed over in silence: the log tells the user where
  // it is.
  EXPECT_TRUE(log.contains("Kept " + (parent / ".Larkspire-update-old123").string() +
                           ": it holds a previous copy of Larkspire"));
  ::close(held);
  // Closing the descriptor gave up the lock, so the same folder is now a leftover like the others
  // and the only one still to remove.
  EXPECT_EQ(lark::UpdateInstaller::removeLeftoverWorkFolders(*lark::Bundle::open(installed)), 1u);
  EXPECT_FALSE(fs::exists(running));

  // Outside a bundle there is nothing to look at.
  EXPECT_EQ(lark::UpdateInstaller::removeLeftoverWorkFolders(lark::Bundle(std::nullopt, info("1.0", "1"))), 0u);
}

// Folders unpacked without write permission go with the rest of a work folder: after a download
// that is refused once it is unpacked, and in the leftover of an interrupted update.
TEST_F(AppUpdaterTest, ReadOnlyFoldersLeaveNoWorkFolder) {
  // Permissions do not hold back a process that may write anywhere, such as one run as root, and
  // the test would then prove nothing.
  if (updatetest::writesIntoReadOnlyFolders(dir.path())) GTEST_SKIP() << "this process writes into read-only folders";
  // Removing a.txt needs write permission on the folder it lies in, which the archive takes away.
  // The cleaning therefore has to restore that permission before it can delete.
  publish({.extraEntries = [](updatetest::ZipWriter& z) {
    z.directory("Larkspire.app/Contents/Locked/", 0555);
    z.file("Larkspire.app/Contents/Locked/a.txt", "a", 0444);
  }});
  auto updater = makeManualUpdater();
  ASSERT_TRUE(run(updater->check()));
  run(updater->install());
  // The folder added after signing is what gets the app refused. By then it has been unpacked, so
  // the cleaning meets it on the disk.
  EXPECT_EQ(updater->installError().get(), "The downloaded update was rejected: It is not signed by team " + team +
                                               ": Contents/Locked is not covered by the signature.");
  EXPECT_EQ(installedVersion(), "1.0");
  EXPECT_EQ(workFolders(), std::vector<fs::path>{});

  // The same obstacle in a folder left by an earlier run, built by hand. Its name has the six
  // characters that the cleaning looks for.
  const auto leftover = installed.parent_path() / ".Larkspire-update-Ro1234";
  const auto locked = leftover / "unpacked" / "Larkspire.app" / "Contents";
  larktest::writeText(locked / "Info.plist", "plist");
  // Both the folder that holds the file and the app folder above it lose their write permission,
  // so giving it back at one level is not enough.
  fs::permissions(locked, fs::perms(0555));
  fs::permissions(locked.parent_path(), fs::perms(0555));
  EXPECT_EQ(lark::UpdateInstaller::removeLeftoverWorkFolders(*lark::Bundle::open(installed)), 1u);
  EXPECT_EQ(workFolders(), std::vector<fs::path>{});
}

// A copy that starts while this one installs leaves the installation's folder alone.
TEST_F(AppUpdaterTest, AnInstallationHoldsItsWorkFolder) {
  publish({});
  auto o = options();
  std::vector<std::size_t> removedMeanwhile;
  // At each move of the running installation, does what a second copy would do at its start. The
  // work folder is held at those moments, so nothing may be removed.
  o.moveItem = [&](const fs::path& from, const fs::path& to) {
    removedMeanwhile.push_back(lark::UpdateInstaller::removeLeftoverWorkFolders(*lark::Bundle::open(installed)));
    if (::rename(from.c_str(), to.c_str()) != 0) throw tw::Error("rename failed");
  };
  EXPECT_EQ(installManually(o), std::nullopt);
  EXPECT_EQ(installedVersion(), "2.0");
  // Without at least one recorded call the comparison below would hold for an empty list and prove
  // nothing.
  ASSERT_FALSE(removedMeanwhile.empty());
  EXPECT_EQ(removedMeanwhile, std::vector<std::size_t>(removedMeanwhile.size(), 0));
}

// Copies that cannot replace themselves: no automatic installation, and a direct one fails at once.
TEST_F(AppUpdaterTest, CopiesThatCannotReplaceThemselves) {
  struct Case {
    std::string name;
    bool readOnly, writable;
    bool bundled;
    std::string reason;
  };
  const std::string move = "Move Larkspire to the Applications folder and open it from there to install updates.";
  // Each case has a single obstacle. The read-only one still says that the folder is writable, and
  // the one without a bundle has neither problem with its folder.
  const std::vector<Case> cases = {
      {"read-only mount", true, true, true, move},
      {"folder not writable", false, false, true,
       "Larkspire can't replace itself in " + installed.parent_path().string() + ". Install the update by hand."},
      {"not run from a bundle", false, true, false, move},
  };
  publish({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options();
    o.isOnReadOnlyVolume = [&](const fs::path&) { return c.readOnly; };
    o.isWritable = [&](const fs::path&) { return c.writable; };
    // A bundle without a path is what a program gets when it was not started from one.
    if (!c.bundled) o.bundle = lark::Bundle(std::nullopt, info("1.0", "1"));
    auto updater = makeUpdater(o);
    // The reason is known before any attempt to install.
    EXPECT_EQ(updater->installBlocker(), c.reason);
    ASSERT_TRUE(run(updater->check()));
    // Automatic installation is on, so this time would be enough for it to start the download if
    // the blocker did not stop it.
    runUntil([] { return false; }, 50ms);
    EXPECT_EQ(server.requestCount("/Larkspire.zip"), 0u);
    // An installation asked for directly must give the same reason, and it must do so before the
    // zip is requested.
    run(updater->install());
    EXPECT_EQ(updater->installError().get(), c.reason);
    EXPECT_EQ(server.requestCount("/Larkspire.zip"), 0u);
  }
  EXPECT_EQ(installedVersion(), "1.0");
}

// A real read-only mount, where this machine lets the test make one (as root).
TEST_F(AppUpdaterTest, ABundleOnAReadOnlyMount) {
  auto volume = dir / "Volume";
  fs::create_directories(volume);
  // Mounting needs privileges that an ordinary user lacks, so the test is skipped where the call
  // fails.
  if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=4m") != 0) GTEST_SKIP() << "no mount allowed here";
  // Unmounts however the test ends, and before the fixture deletes the folder that holds the
  // mount. Detaching works even while something on the mount is still open.
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{volume};
  auto app = volume / "Larkspire.app";
  updatetest::makeBundle(app, info("1.0", "1"));
  // The mount is made read-only only now, because the bundle first had to be written to it.
  ASSERT_EQ(::mount(nullptr, volume.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);

  publish({});
  // The two questions about the volume and the folder are left as they are, so the updater has to
  // find the real state of the mount.
  auto o = options();
  o.bundle = lark::Bundle::open(app);
  auto updater = makeUpdater(o);
  const std::string move = "Move Larkspire to the Applications folder and open it from there to install updates.";
  EXPECT_EQ(updater->installBlocker(), move);
  ASSERT_TRUE(run(updater->check()));
  runUntil([] { return false; }, 50ms);
  run(updater->install());
  EXPECT_EQ(updater->installError().get(), move);
  EXPECT_EQ(server.requestCount("/Larkspire.zip"), 0u);
  EXPECT_EQ(lark::Bundle::open(app)->shortVersion(), "1.0");
}

TEST_F(AppUpdaterTest, UnverifiableBuildsNeverInstall) {
  struct Case {
    std::string name;
    std::string teamID;
    std::string publicKey;
    std::string reason;
  };
  const std::string key = tw::hexString(teamKey.publicKey().rawRepresentation());
  const std::vector<Case> cases = {
      {"no team", "", key, "This build has no team ID (TWTeamID), so updates can't be verified."},
      {"placeholder key", team, std::string(64, '0'),
       "This build has no update signing key (UPDATE_PUBLIC_KEY), so updates can't be verified."},
  };
  publish({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options();
    auto bundleInfo = info("1.0", "1");
    bundleInfo["TWTeamID"] = c.teamID;
    // Built from changed contents without touching the disk: the installed bundle itself still
    // names the team.
    o.bundle = lark::Bundle(installed, bundleInfo);
    o.publicKey = c.publicKey;
    defaults.set(lark::defaults_key::installUpdatesAutomatically, false);
    auto updater = makeUpdater(o);
    // The check still finds the release. It is the installation that is refused, and before the
    // zip is asked for.
    ASSERT_TRUE(run(updater->check()));
    run(updater->install());
    EXPECT_EQ(updater->installError().get(), c.reason);
    EXPECT_EQ(server.requestCount("/Larkspire.zip"), 0u);
  }
}

TEST_F(AppUpdaterTest, CheckFailuresKeepWhatWasKnown) {
  publish({});
  auto o = options();
  // Keeps the case with the silent server short, which otherwise would wait the 2 seconds set in
  // options().
  o.manifestTimeout = 300ms;
  defaults.set(lark::defaults_key::installUpdatesAutomatically, false);
  auto updater = makeUpdater(o);
  // Finds a release first, so that each failure below has something it could wrongly discard.
  auto known = run(updater->check());
  ASSERT_TRUE(known);

  struct Case {
    std::string name;
    updatetest::TestUpdateServer::Route route;
    // Compared by its beginning, because some texts end with details from the system or a library.
    std::string error;  // a prefix
  };
  // One byte over the limit. It is made of blanks, and the error must be about the size and not
  // about the contents.
  const std::string tooLarge(AppUpdater::Options::manifestSizeLimit + 1, ' ');
  const std::vector<Case> cases = {
      {"not found", {.status = 404}, "The update server answered with HTTP 404."},
      {"garbage", {.garbage = true}, "Reading the answer of 127.0.0.1 failed: "},
      {"slow", {.silent = true}, "The request timed out."},
      {"not JSON", {.body = "<html>"}, "The update information is invalid: The given data was not valid JSON."},
      {"no version", {.body = R"({"url":"x.zip"})"}, "The update information is invalid: No value associated with key"},
      {"plain http download",
       {.body = R"({"version":"3.0","url":"http://127.0.0.1/x.zip"})"},
       "The update information is invalid: The download address http://127.0.0.1/x.zip is not an https URL."},
      {"file download from https",
       {.body = R"({"version":"3.0","url":"file:///etc/passwd"})"},
       "The update information is invalid: The download address file:///etc/passwd is not an https URL."},
      {"manifest too large", {.body = tooLarge}, "The update manifest is larger than 1 MB."},
      {"manifest too large, its length unsaid",
       {.body = tooLarge, .chunked = true},
       "The update manifest is larger than 1 MB."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same updater is used throughout, and each pass replaces just the manifest's answer.
    server.set("/latest.json", c.route);
    auto error = checkFailure(*updater);
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    // A failed check neither clears the known release nor takes the 3.0 that some of these refused
    // manifests name.
    EXPECT_EQ(updater->available().get(), known);
    EXPECT_EQ(updater->phase().get(), Phase::idle);
  }

  // A server whose certificate no trusted authority signed is refused.
  ::unsetenv("SSL_CERT_FILE");
  // Puts back an answer without fault, so the certificate is the only thing left that can fail the
  // check.
  publish({});
  auto untrusting = makeUpdater(o);
  auto error = checkFailure(*untrusting);
  EXPECT_TRUE(error.starts_with("A secure connection to 127.0.0.1 failed: ")) << error;
}

TEST_F(AppUpdaterTest, ACheckWhileOneRunsAnswersWithWhatIsKnown) {
  // The server accepts the request and does not answer, which keeps the first check under way
  // until its timeout of 500 ms.
  server.set("/latest.json", {.silent = true});
  auto o = options();
  o.manifestTimeout = 500ms;
  auto updater = makeUpdater(o);
  bool firstEnded = false;
  // The updater is passed as an argument, so the coroutine holds its own reference while it is
  // suspended. The timeout that ends this check is expected and therefore swallowed.
  auto first = [](std::shared_ptr<AppUpdater> u) -> tw::Task<void> {
    try {
      auto ignored = co_await u->check();
    } catch (const std::exception&) {
    }
  };
  // Started without waiting for it, so that the test can make a second check while this one is
  // still running.
  boost::asio::co_spawn(runtime.mainLoop(), first(updater), [&](std::exception_ptr) { firstEnded = true; });
  ASSERT_TRUE(runUntil([&] { return updater->phase().get() == Phase::checking; }));
  // Nothing has been found yet, so what is known is no release. The call returns at once and
  // leaves the phase to the first check.
  EXPECT_EQ(run(updater->check()), std::nullopt);
  EXPECT_EQ(updater->phase().get(), Phase::checking);
  ASSERT_TRUE(runUntil([&] { return firstEnded; }));
  EXPECT_EQ(updater->phase().get(), Phase::idle);
  // The second call must not have sent a request of its own.
  EXPECT_EQ(server.requestCount("/latest.json"), 1u);
}

TEST_F(AppUpdaterTest, FollowsRedirectsToHttpsOnly) {
  publish({});
  defaults.set(lark::defaults_key::installUpdatesAutomatically, false);
  auto updater = makeUpdater();
  // The zip's address is relative. Against the manifest's own address it gives /Larkspire.zip,
  // while against the redirected one it would give /elsewhere/Larkspire.zip.
  server.set("/elsewhere/moved.json", {.body = R"({"version":"2.0","url":"Larkspire.zip"})"});
  server.set("/latest.json", {.status = 301, .location = "/elsewhere/moved.json"});
  auto found = run(updater->check());
  ASSERT_TRUE(found);
  // Relative addresses resolve against the manifest's own address, not the redirected one.
  EXPECT_EQ(found->downloadURL.buffer(), server.url("/Larkspire.zip"));

  // The expected error is about the address and not about a failed connection, so the redirect
  // must be refused before anything is sent there.
  server.set("/latest.json", {.status = 302, .location = "http://127.0.0.1:1/latest.json"});
  EXPECT_EQ(checkFailure(*updater), "The server redirected to an address that is not https.");
}

TEST_F(AppUpdaterTest, InstallErrorLastsUntilADifferentRelease) {
  // The checksum is wrong, so the release is offered by the check but its installation fails.
  publish({.sha256 = std::string(64, 'b')});
  auto updater = makeManualUpdater();
  ASSERT_TRUE(run(updater->check()));
  run(updater->install());
  ASSERT_TRUE(updater->installError()->has_value());
  // The check finds the same release again, and the reason why it could not be installed still
  // applies to it.
  ASSERT_TRUE(run(updater->check()));
  EXPECT_TRUE(updater->installError()->has_value());
  // A release with another version replaces the known one, and the old error says nothing about
  // it.
  publish({.version = "3.0", .sha256 = std::string(64, 'b')});
  ASSERT_TRUE(run(updater->check()));
  EXPECT_FALSE(updater->installError()->has_value());
}

TEST_F(AppUpdaterTest, ScheduledChecksStartOnceAndLogFailures) {
  server.set("/latest.json", {.status = 404});
  larktest::LogCapture log;
  auto updater = makeUpdater();
  updater->start();
  // The second call must not set up a second series of checks.
  updater->start();
  ASSERT_TRUE(runUntil([&] { return log.contains("Update check failed: The update server answered with HTTP 404."); }));
  // Several times the first delay of 10 ms, so a second series would have sent its request by now.
  // The regular interval is an hour and adds none.
  runUntil([] { return false; }, 50ms);
  EXPECT_EQ(server.requestCount("/latest.json"), 1u);
}

TEST_F(AppUpdaterTest, ReleaseForANewerSystemIsNotOffered) {
  // A system without a known version counts as new enough for any release, so nothing would be
  // held back here.
  if (!lark::AppRelease::systemVersion()) GTEST_SKIP() << "this system names no version";
  server.set("/latest.json", {.body = R"({"version":"2.0","url":"Larkspire.zip","minimumSystemVersion":"999"})"});
  larktest::LogCapture log;
  auto updater = makeUpdater();
  // The manifest is valid, so the check does not fail. It answers as if there were no update, and
  // the log gives the reason.
  EXPECT_EQ(run(updater->check()), std::nullopt);
  EXPECT_TRUE(log.contains("Update 2.0 needs macOS 999"));
}

TEST(AppUpdaterSettings, ManifestAddressFromTheInfoPlist) {
  struct Case {
    std::optional<std::string> value;
    bool configured;
  };
  // Surrounding blanks are trimmed, and an address of nothing else counts as none. The scheme is
  // compared with its case, and a file address is accepted besides https.
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {"", false},
      {" \t ", false},
      {"http://updates.example.com/latest.json", false},
      {"HTTPS://updates.example.com/latest.json", false},
      {"updates.example.com/latest.json", false},
      {" https://updates.example.com/latest.json\t", true},
      {"file:///srv/latest.json", true},
  };
  larktest::TempDir dir;
  lark::UserDefaults defaults(dir / "defaults.json");
  tw::Runtime runtime(1);
  for (const auto& c : cases) {
    lark::InfoDictionary info{{"CFBundleShortVersionString", "1.0"}};
    // Set only when the case has a value, because a missing key and an empty one are separate
    // cases.
    if (c.value) info["TWUpdateURL"] = *c.value;
    AppUpdater::Options o;
    o.bundle = lark::Bundle(dir / "Larkspire.app", info);
    o.defaults = &defaults;
    auto updater = AppUpdater::create(runtime.main(), runtime.background(), nullptr, o);
    EXPECT_EQ(updater->isConfigured(), c.configured) << c.value.value_or("(absent)");
    // The value may be read here because a case without one is never configured. The address with
    // blanks around it must come out trimmed.
    if (c.configured && c.value->starts_with(" ")) {
      EXPECT_EQ(updater->manifestURL()->buffer(), "https://updates.example.com/latest.json");
    }
  }
}

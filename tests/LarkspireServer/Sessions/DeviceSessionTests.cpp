/*
 * Tests a Mac-side device session by speaking to it as the phone would, over a channel whose two
 * ends both belong to the test. Messages go out through the client or the raw phone end, and the
 * checks look at the answer, the hello the session holds, and what changed in the paired record,
 * the device mappings and the build history. Most tests connect first, because a request without
 * an accepted hello is refused. Nothing moves until the test turns the event loop, so closed gates
 * can hold a request halfway while something else happens. The last fixture makes sessions of its
 * own to stop them at awkward moments, partly from other threads.
 */
#include "LarkspireServer/Sessions/DeviceSession.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TidewellKit/Support/Iso8601.hpp"
#include "tests/LarkspireServer/Sessions/SessionTestSupport.hpp"

namespace {

using namespace sessiontest;

// Counts copies, not bytes, so a piece of several bytes yields a string far longer than `times`.
// Zero copies give an empty string.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Takes a std::string, so a literal passed here ends at its first NUL byte.
tw::Bytes bytesOf(const std::string& text) { return tw::Bytes(text.begin(), text.end()); }

// Adds a phone the Mac can recognise to the shared session fixture. The hello's model and OS
// version have to agree with phoneDevice(), since automatic matching is tested with that pair.
class DeviceSessionTest : public SessionTest {
 protected:
  // A device the Mac knows through devicectl, matching the hello's model and OS version.
  static tw::DeviceInfo phoneDevice(std::string name = "Anna's iPhone 17") {
    return larktest::device("00008140-000A1B2C3D4E", std::move(name), "iPhone17,1", "26.0");
  }
  // Makes the device known in both places a session can look: the store, filled by a refresh from
  // the fake device list, and the mapping from installation to UDID. The list has to be set before
  // the refresh reads it. Setting the mappings replaces all earlier ones, so a second call with
  // another name leaves one entry, not two.
  void rememberDevice(const tw::DeviceInfo& device, const std::string& installation = "install-1") {
    deviceList.devices = {device};
    run(deviceStore.refresh());
    mappings.mappings.set({{installation, tw::DeviceMapping{installation, device.udid, device.name, device.model}}});
  }
};

// ---- the hello ------------------------------------------------------------------------------------

TEST_F(DeviceSessionTest, HelloChecksVersionThenLengthsInCharacters) {
  // An accepted hello has to be in place first, so that the first refusal would have something to
  // overwrite.
  connect();
  const auto accepted = *session->hello();

  const std::string tooOld =
      "Protocol version 4 is not supported; the Mac speaks version 5. Update the app on the iPhone.";
  const std::string tooNew =
      "Protocol version 6 is not supported; the Mac speaks version 5. Update the app on the Mac.";
  // `change` spoils or stretches one valid hello. No `refusal` means the hello must be accepted
  // and stored.
  struct Case {
    const char* name;
    std::function<void(tw::Hello&)> change;
    std::optional<std::pair<ProtocolErrorCode, std::string>> refusal;
  };
  const auto invalid = std::make_pair(ProtocolErrorCode::invalidMessage, std::string("Invalid hello."));
  // Eight bytes in UTF-8, so 128 copies are 1024 bytes and 256 code points and still fit a limit
  // of 128. Counting bytes or code points would refuse them.
  const std::string thumbsUp = "\U0001F44D\U0001F3FD";  // two code points, one character
  // Three bytes and two code points: 64 copies are 192 bytes and 128 code points, yet exactly 64
  // characters.
  const std::string eAcute = "e\u0301";                 // a letter and a combining mark, one character
  const std::vector<Case> cases = {
      {"version 4", [](auto& h) { h.protocolVersion = 4; },
       std::make_pair(ProtocolErrorCode::unsupportedVersion, tooOld)},
      {"version 6", [](auto& h) { h.protocolVersion = 6; },
       std::make_pair(ProtocolErrorCode::unsupportedVersion, tooNew)},
      {"version before lengths",
       [](auto& h) {
         // Both the version and the installation ID are wrong here, and the version's error must
         // win. A phone with another protocol version then learns that it needs an update instead
         // of getting a bare "Invalid hello."
         h.protocolVersion = 4;
         h.installationID = "";
       },
       std::make_pair(ProtocolErrorCode::unsupportedVersion, tooOld)},
      {"installationID 128", [](auto& h) { h.installationID = std::string(128, 'i'); }, std::nullopt},
      {"installationID 129", [](auto& h) { h.installationID = std::string(129, 'i'); }, invalid},
      {"installationID empty", [](auto& h) { h.installationID = ""; }, invalid},
      {"installationID 128 emoji", [&](auto& h) { h.installationID = repeated(thumbsUp, 128); }, std::nullopt},
      {"installationID 129 emoji", [&](auto& h) { h.installationID = repeated(thumbsUp, 129); }, invalid},
      {"model 64 combined", [&](auto& h) { h.model = repeated(eAcute, 64); }, std::nullopt},
      {"model 65", [](auto& h) { h.model = std::string(65, 'm'); }, invalid},
      {"model empty", [](auto& h) { h.model = ""; }, invalid},
      {"osVersion 32", [](auto& h) { h.osVersion = std::string(32, '1'); }, std::nullopt},
      {"osVersion 33", [](auto& h) { h.osVersion = std::string(33, '1'); }, invalid},
      {"osVersion empty", [](auto& h) { h.osVersion = ""; }, invalid},
      {"appVersion empty", [](auto& h) { h.appVersion = ""; }, std::nullopt},
      {"appVersion 64", [](auto& h) { h.appVersion = std::string(64, 'a'); }, std::nullopt},
      {"appVersion 65", [](auto& h) { h.appVersion = std::string(65, 'a'); }, invalid},
      {"deviceName absent", [](auto& h) { h.deviceName.reset(); }, std::nullopt},
      {"deviceName empty", [](auto& h) { h.deviceName = ""; }, std::nullopt},
      {"deviceName 128 emoji", [&](auto& h) { h.deviceName = repeated(thumbsUp, 128); }, std::nullopt},
      {"deviceName 129", [](auto& h) { h.deviceName = std::string(129, 'd'); }, invalid},
      {"notificationToken 200", [](auto& h) { h.notificationToken = std::string(200, 't'); }, std::nullopt},
      {"notificationToken 201", [](auto& h) { h.notificationToken = std::string(201, 't'); }, invalid},
  };
  // Follows the last accepted hello from case to case. After "installationID 128" is accepted, the
  // refused "installationID 129" must leave that 128-character hello in place, not the one from
  // connect().
  auto stored = accepted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh valid hello, so one case's change can't cause the next one's
    // refusal.
    auto hello = makeHello();
    c.change(hello);
    auto error = errorFor(TWMessage::hello(hello));
    if (c.refusal) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, c.refusal->first);
      EXPECT_EQ(error->message, c.refusal->second);
      EXPECT_FALSE(error->buildError);
      EXPECT_EQ(session->hello(), stored) << "a refused hello leaves the stored one";
    } else {
      // The streamed text is evaluated only when the expectation fails, which is when `error`
      // holds a value, so the dereference is fine on the passing path.
      EXPECT_FALSE(error) << error->message;
      EXPECT_EQ(session->hello(), hello) << "an accepted hello replaces the stored one";
      stored = hello;
    }
  }
}

// A refused hello counts as no hello at all: the session stores nothing, yet keeps answering, and
// the next request gets helloRequired.
TEST_F(DeviceSessionTest, RequestsBeforeAValidHelloAreRefused) {
  auto tooOld = makeHello();
  tooOld.protocolVersion = 4;
  auto failure = run(errorOf(client->connect(tooOld, larktest::kWaitLimit)));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, ProtocolErrorCode::unsupportedVersion);
  EXPECT_FALSE(session->hello());

  auto error = errorFor(TWMessage::listProjects());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ProtocolErrorCode::helloRequired);
  EXPECT_EQ(error->message, "Send hello first.");
  // The refusal names the request it answers, which is the last message the phone sent.
  EXPECT_EQ(sentByMac().back().replyTo, phone->sent().back().id);
}

// Sends three hellos on one connection. Each ack is built from the state at that moment: first no
// remembered device, then a remembered one, then a Mac without an identity.
TEST_F(DeviceSessionTest, HelloAckNamesTheMacAndTheRememberedDevice) {
  auto ack = connect();
  EXPECT_EQ(ack.hostID, macIdentity.id());
  EXPECT_EQ(ack.hostName, "Studio");
  EXPECT_EQ(ack.serverVersion, "3.2 (41)");
  EXPECT_EQ(ack.protocolVersion, 5);
  EXPECT_FALSE(ack.device);

  rememberDevice(phoneDevice());
  auto second = ask(TWMessage::hello(makeHello()));
  ASSERT_EQ(second.kind(), Kind::helloAck);
  EXPECT_EQ(second.payload<Kind::helloAck>().device, phoneDevice());

  // Without an identity the ack still comes, with an empty host ID in place of an error.
  host->identityValue.reset();
  auto third = ask(TWMessage::hello(makeHello()));
  EXPECT_EQ(third.payload<Kind::helloAck>().hostID, "");
}

TEST_F(DeviceSessionTest, HelloUpdatesThePairedRecord) {
  pairDevice();
  auto hello = makeHello();
  // With no name in the hello, the record's name falls back to the model, which is why both fields
  // read "iPhone17,1" below.
  hello.deviceName.reset();
  hello.notificationToken = "token-1";
  connect(hello);
  auto record = paired.device(deviceID);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->name, "iPhone17,1");
  EXPECT_EQ(record->model, "iPhone17,1");
  EXPECT_EQ(record->installationID, "install-1");
  EXPECT_EQ(record->notificationToken, "token-1");
  EXPECT_TRUE(record->lastHello);

  auto later = makeHello();  // with a name, without a token
  ask(TWMessage::hello(later));
  record = paired.device(deviceID);
  EXPECT_EQ(record->name, "Anna's iPhone");
  // A hello without a token keeps the stored one. Treating absence as a deletion would lose the
  // token at the next reconnect.
  EXPECT_EQ(record->notificationToken, "token-1");
  // A second store on the same file sees just what was written to disk, so this shows that the
  // update was saved and not merely held in memory.
  lark::PairedDeviceStore reread{lark::PairedDeviceStore::Options{.file = paired.file().url}};
  reread.load();
  EXPECT_EQ(reread.device(deviceID)->name, "Anna's iPhone");
}

// Counts writes to the paired devices. A hello costs one, and noting the Mac's name for the device
// costs another only if that name changed.
TEST_F(DeviceSessionTest, HelloNotesTheMacKnownDeviceNameOnlyWhenItDiffers) {
  pairDevice("Anna's iPhone 17");
  rememberDevice(phoneDevice("Anna's iPhone 17"));
  int changes = 0;
  auto token = paired.devices.observe([&](const auto&) { ++changes; });

  connect();
  EXPECT_EQ(changes, 1) << "the hello itself, and no second write of an equal name";
  EXPECT_EQ(paired.device(deviceID)->deviceName, "Anna's iPhone 17");

  rememberDevice(phoneDevice("Work phone"));
  ask(TWMessage::hello(makeHello()));
  // One change from the first hello, then two from the second: the hello itself and the new name
  // "Work phone".
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(paired.device(deviceID)->deviceName, "Work phone");
}

// ---- channel events -------------------------------------------------------------------------------

TEST_F(DeviceSessionTest, UnreadableMessagesAreLoggedAndAnswered) {
  connect();
  larktest::LogCapture logs;
  auto id = tw::Uuid::random();
  // `replyTo` is the request ID that the answer should name, or nothing if none could be read from
  // the document.
  struct Case {
    std::string document;
    std::optional<tw::Uuid> replyTo;
  };
  // The first document has a readable ID and an unknown type, so its error can still be tied to
  // the request. The second isn't JSON and offers no ID to answer to.
  for (const auto& c : std::vector<Case>{{R"({"id":")" + id.string() + R"(","type":"nope","payload":{}})", id},
                                         {"not json", std::nullopt}}) {
    SCOPED_TRACE(c.document);
    auto before = sentByMac().size();
    // Raw bytes go straight into the Mac's end, because the phone's send() takes a well-formed
    // TWMessage.
    macEnd->receive(bytesOf(c.document));
    ASSERT_TRUE(runUntil([&] { return sentByMac().size() > before; }));
    const auto answer = sentByMac().back();
    EXPECT_EQ(answer.replyTo, c.replyTo);
    ASSERT_EQ(answer.message.kind(), Kind::error);
    const auto& error = answer.message.payload<Kind::error>();
    EXPECT_EQ(error.code, ProtocolErrorCode::invalidMessage);
    EXPECT_FALSE(error.message.empty());
    EXPECT_TRUE(logs.contains("Invalid message from a device: " + error.message));
  }
}

// Waiting, ready, not paired and undeliverable are reports about the link, not its end. The
// request afterwards proves that the session still reads and answers.
TEST_F(DeviceSessionTest, LinkEventsDoNotStopTheSession) {
  connect();
  macEnd->reportWaiting("The relay is away.");
  macEnd->reportReady();
  macEnd->reportNotPaired();
  macEnd->reportUndeliverable(tw::Uuid::random());
  poll();
  EXPECT_EQ(ask(TWMessage::listBuilds()).kind(), Kind::builds);
}

TEST_F(DeviceSessionTest, WithoutTheHostOnlyTheHelloIsAnswered) {
  pairDevice();
  connect();
  // The weak pointer expiring shows that the session keeps no strong reference to its host. Such a
  // reference would keep the host alive and make the rest of this test meaningless.
  std::weak_ptr<TestHost> weak = host;
  host.reset();
  ASSERT_TRUE(weak.expired());

  auto before = sentByMac().size();
  // Sent without waiting for a reply, since none is expected. The count of sent messages shows the
  // silence.
  phone->send(TWMessage::listProjects(), std::nullopt);
  poll();
  EXPECT_EQ(sentByMac().size(), before) << "a request is dropped without an answer";

  auto hello = makeHello();
  // A name unlike the recorded one makes any write to the record visible in the last check.
  hello.deviceName = "Renamed";
  auto ack = ask(TWMessage::hello(hello));
  ASSERT_EQ(ack.kind(), Kind::helloAck);
  EXPECT_EQ(ack.payload<Kind::helloAck>().hostID, "");
  EXPECT_FALSE(ack.payload<Kind::helloAck>().device);
  EXPECT_EQ(session->hello(), hello);
  EXPECT_EQ(paired.device(deviceID)->name, "Anna's iPhone") << "nothing touches the record";
}

// ---- catalog --------------------------------------------------------------------------------------

TEST_F(DeviceSessionTest, ListProjectsGivesTheCatalogAndRefreshesOnlyStaleProjects) {
  connect();
  // Dates travel with milliseconds.
  auto before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  auto empty = ask(TWMessage::listProjects()).payload<Kind::projects>();
  EXPECT_TRUE(empty.projects.empty());
  // An answer stamped at 12.3456 s arrives as 12.345 s, which would be earlier than an unrounded
  // start of 12.3452 s. Rounding `before` down as well keeps the comparison true.
  EXPECT_GE(empty.updatedAt, before);
  EXPECT_LE(empty.updatedAt, std::chrono::system_clock::now());

  auto appID = addProject("App");
  addProject("Empty");  // no scheme: not offered
  // Adding a project already inspects it, so the list is cleared to leave just the inspections
  // that listing causes.
  inspector.calls.clear();
  auto list = ask(TWMessage::listProjects()).payload<Kind::projects>();
  EXPECT_EQ(list.projects, (std::vector<tw::ProjectInfo>{projects.project(appID)->info()}));
  // A refresh would run after the answer, so the loop gets a chance to show one before the list is
  // checked.
  poll();
  EXPECT_TRUE(inspector.calls.empty()) << "both were inspected moments ago";
}

class DeviceSessionStaleTest : public DeviceSessionTest {
 protected:
  // With a limit of zero seconds even a project inspected just now is stale. GoogleTest runs the
  // constructor before SetUp and the test body, so the option is in place by then.
  DeviceSessionStaleTest() { sessionOptions.staleProjectAgeSeconds = 0; }
};

TEST_F(DeviceSessionStaleTest, ListProjectsRefreshesProjectsOlderThanTheLimit) {
  connect();
  addProject("App");
  inspector.calls.clear();
  ask(TWMessage::listProjects());
  // The catalog's answer doesn't wait for the refresh, so the inspection has to be awaited
  // separately.
  EXPECT_TRUE(runUntil([&] { return inspector.calls == std::vector<std::string>{"App"}; }));
}

TEST_F(DeviceSessionTest, ProjectIcons) {
  connect();
  auto appID = addProject("App");
  const std::string noIcon = "No app icon is known for this project yet.";
  auto iconRequest = [](tw::Uuid id) { return TWMessage::getProjectIcon(tw::ProjectIconRequest{id}); };

  // An unknown project and a known one without an icon get the same answer, so the phone needs to
  // handle one case only.
  for (auto id : {tw::Uuid::random(), appID}) {
    auto error = errorFor(iconRequest(id));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ProtocolErrorCode::notFound);
    EXPECT_EQ(error->message, noIcon);
  }

  const tw::Bytes png = bytesOf("\x89PNG\r\n\x1a\nicon");
  projects.setIcon(png, appID);
  auto icon = ask(iconRequest(appID)).payload<Kind::projectIcon>();
  EXPECT_EQ(icon.projectID, appID);
  EXPECT_EQ(icon.iconHash, *projects.project(appID)->iconHash);
  EXPECT_EQ(icon.png, png);

  // Removes just the image file. The request must then answer as if there had been no icon, so the
  // bytes are read from disk for each request and a missing file is no internal error.
  fs::remove(projects.iconURL(*projects.project(appID)));
  auto error = errorFor(iconRequest(appID));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, noIcon);
}

// ---- the target device ----------------------------------------------------------------------------

TEST_F(DeviceSessionTest, ResolveDeviceAnswersWithTheDeviceOrCandidates) {
  pairDevice();
  connect();
  // One device with the hello's model and OS version is enough for an automatic match, without a
  // mapping made beforehand.
  deviceList.devices = {phoneDevice()};
  auto resolved = run(client->resolveDevice());
  ASSERT_EQ(resolved.kind(), TWClient::DeviceResolution::Case::resolved);
  const auto& match = std::get<tw::DeviceResolved>(resolved.value);
  EXPECT_EQ(match.device, phoneDevice());
  EXPECT_TRUE(match.autoMatched);
  EXPECT_EQ(match.cloudDeployAvailable, true);
  EXPECT_EQ(paired.device(deviceID)->deviceName, "Anna's iPhone 17");

  host->cloudConfigured = false;
  // The match above may have left a mapping for this installation. Clearing it makes the next
  // resolution depend on the device list alone.
  mappings.mappings.set({});
  // Neither device has the hello's model or OS version, so there is no automatic match. Both are
  // still offered, the older iPhone and the iPad included.
  deviceList.devices = {larktest::device("A", "iPad", "iPad16,3", "26.0"),
                        larktest::device("B", "Old", "iPhone12,1", "18.0")};
  auto offered = run(client->resolveDevice());
  ASSERT_EQ(offered.kind(), TWClient::DeviceResolution::Case::candidates);
  const auto& candidates = std::get<tw::DeviceCandidates>(offered.value);
  EXPECT_EQ(candidates.candidates.size(), 2u);
  EXPECT_FALSE(candidates.reason.empty());
  EXPECT_EQ(candidates.cloudDeployAvailable, false) << "present, never left out";

  deviceList.devices = {phoneDevice()};
  auto again = run(client->resolveDevice());
  EXPECT_EQ(again.cloudDeployAvailable(), false) << "whatever the resolution";
}

// Choosing a device records it twice: its name in the paired record and its UDID in the mapping
// for the phone's installation. The iPad isn't the model the hello named, so a choice isn't
// limited to matching devices.
TEST_F(DeviceSessionTest, SelectDevice) {
  pairDevice();
  connect();
  deviceList.devices = {larktest::device("A", "iPad", "iPad16,3", "26.0")};
  auto chosen = run(client->selectDevice("A"));
  EXPECT_EQ(chosen.device.udid, "A");
  EXPECT_FALSE(chosen.autoMatched) << "a choice is never an automatic match";
  EXPECT_EQ(chosen.cloudDeployAvailable, true);
  EXPECT_EQ(paired.device(deviceID)->deviceName, "iPad");
  EXPECT_EQ(mappings.mappings->at("install-1").udid, "A");

  // An unknown UDID is refused, and the error repeats it so that the user can see which one was
  // meant.
  auto error = run(errorOf(client->selectDevice("0000-unknown")));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ProtocolErrorCode::unknownDevice);
  EXPECT_EQ(error->message, "This Mac does not know a device with UDID 0000-unknown.");
}

// ---- the build history and uploaded apps ----------------------------------------------------------

class DeviceSessionHistoryTest : public DeviceSessionTest {
 protected:
  // A finished build of some device, filed in the history.
  tw::Uuid fileBuild(const std::string& installation, tw::Date createdAt) {
    // One ID serves as both the submission's request ID and the build ID. That is how finish()
    // finds the entry that record() filed, and how the tests compare the two.
    auto id = tw::Uuid::random();
    auto submission = tw::BuildRequestSubmission::create(id.string(), macIdentity.id(), tw::Uuid::random(), "App",
                                                         "Debug", installation, "iPhone17,1", "26.0", std::nullopt,
                                                         createdAt, tw::RequestedDeployMode::remote, false);
    // The build has to be recorded as queued before it can be finished.
    history.record(submission, tw::BuildStatus{.buildID = id, .phase = tw::BuildPhase::queued});
    tw::BuildResult result;
    result.buildID = id;
    result.success = true;
    result.phase = tw::BuildPhase::succeeded;
    result.deployMode = tw::DeployMode::remote;
    result.finishedAt = createdAt + 1min;
    history.finish(result);
    return id;
  }
  // Counts minutes from midnight UTC of one fixed day, so at(3) is 00:03 and the order of builds
  // doesn't depend on the clock.
  tw::Date at(int minutes) {
    return tw::Date(std::chrono::sys_days(std::chrono::year(2026) / 12 / 1)) + std::chrono::minutes(minutes);
  }
  static TWMessage deleteApp(tw::Uuid id) { return TWMessage::deleteBuildApp(tw::BuildReference{id}); }
};

TEST_F(DeviceSessionHistoryTest, ListBuildsHoldsEveryDevicesBuildsNewestFirst) {
  connect();
  // Filed in the order 1, 3, 2 and expected as 3, 2, 1. Neither the filing order nor its reverse
  // would pass, so the list must be sorted by creation time. One build belongs to another
  // installation and is listed all the same.
  auto older = fileBuild("install-1", at(1));
  auto other = fileBuild("other-install", at(3));
  auto newer = fileBuild("install-1", at(2));
  auto list = ask(TWMessage::listBuilds()).payload<Kind::builds>();
  std::vector<std::string> ids;
  for (const auto& s : list.builds) ids.push_back(s.submission.requestID);
  EXPECT_EQ(ids, (std::vector<std::string>{other.string(), newer.string(), older.string()}));
}

TEST_F(DeviceSessionHistoryTest, DeleteBuildAppFailures) {
  connect();
  auto id = fileBuild("other-install", at(1));
  // `arrange` changes the shared host just before the request. Its effect lasts into later cases,
  // so their order matters.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    tw::Uuid build;
    ProtocolErrorCode code;
    std::string message;
  };
  const auto unknown = tw::Uuid::random();
  const std::vector<Case> cases = {
      {"unknown build", [] {}, unknown, ProtocolErrorCode::unknownBuild, "Unknown build " + unknown.string() + "."},
      {"iCloud not ready", [&] { host->cloudReady = false; }, id, ProtocolErrorCode::internalError,
       "Could not delete the app: iCloud is not ready on the Mac."},
      {"other failure",
       [&] {
         // Undoes the previous case. Otherwise "iCloud is not ready" would hide the failure meant
         // here.
         host->cloudReady = true;
         host->deletionFailure = "The record is busy.";
       },
       id, ProtocolErrorCode::internalError, "Could not delete the app: The record is busy."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto error = errorFor(deleteApp(c.build));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->message, c.message);
    EXPECT_FALSE(error->buildError);
    // Checks the filed build even in the unknown-build case: a failed deletion must flag nothing.
    EXPECT_FALSE(history.summary(id)->submission.appDeleted);
  }
}

// The build comes from another installation, and this phone may still delete its app. The summary
// stays in the history with a flag, and the flag must already be on disk when the answer arrives.
TEST_F(DeviceSessionHistoryTest, DeleteBuildAppFlagsTheSummaryAndSavesAtOnce) {
  connect();
  auto id = fileBuild("other-install", at(1));
  auto list = ask(deleteApp(id)).payload<Kind::builds>();
  ASSERT_EQ(list.builds.size(), 1u);
  EXPECT_EQ(list.builds[0].submission.requestID, id.string());
  EXPECT_TRUE(list.builds[0].submission.appDeleted);
  EXPECT_EQ(host->deleted, std::vector<tw::Uuid>{id});

  lark::BuildHistoryStore reread{lark::BuildHistoryStore::Options{.file = history.fileURL()}};
  ASSERT_TRUE(reread.summary(id));
  EXPECT_TRUE(reread.summary(id)->submission.appDeleted);
}

TEST_F(DeviceSessionHistoryTest, DeleteBuildAppWhoseSummaryLeftMeanwhileAnswersAnEmptyList) {
  connect();
  auto id = fileBuild("install-1", at(1));
  // Holds the deletion open, so that the summary can vanish between the request and its answer.
  host->deletion.closed = true;
  std::optional<TWMessage> answer;
  // Everything the coroutine needs comes in as a parameter and is copied into its frame. `out`
  // points to the test's local `answer`, which has to outlive the coroutine.
  auto request = [](std::shared_ptr<TWClient> c, TWMessage m, std::optional<TWMessage>* out) -> tw::Task<void> {
    *out = co_await c->request(std::move(m), larktest::kWaitLimit);
  };
  // ask() would wait for the answer, and the answer can't come before the gate opens. The request
  // therefore runs on its own while the test goes on.
  asio::co_spawn(io, request(client, deleteApp(id), &answer), asio::detached);
  // Waiting until the deletion has reached the gate makes sure that the build was still known when
  // the request was checked.
  ASSERT_TRUE(runUntil([&] { return host->deletion.waiting == 1; }));
  history.summaries().erase(id);
  host->deletion.open();
  ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
  ASSERT_EQ(answer->kind(), Kind::builds);
  EXPECT_TRUE(answer->payload<Kind::builds>().builds.empty());
}

// ---- kinds only the Mac sends ---------------------------------------------------------------------

template <Kind K>
TWMessage defaultMessage() {
  // An empty payload is enough, because the message is refused for its kind before its content
  // matters.
  return TWMessage(TWMessage::Case<K>{});
}

TEST_F(DeviceSessionTest, KindsOnlyTheMacSendsAreRefused) {
  connect();
  // These are valid messages going the wrong way. Even an error or ok from the phone gets an error
  // back instead of being quietly ignored.
  const std::vector<TWMessage> messages = {defaultMessage<Kind::helloAck>(),
                                           defaultMessage<Kind::projects>(),
                                           defaultMessage<Kind::projectIcon>(),
                                           defaultMessage<Kind::deviceResolved>(),
                                           defaultMessage<Kind::deviceCandidates>(),
                                           defaultMessage<Kind::buildAccepted>(),
                                           defaultMessage<Kind::buildStatus>(),
                                           defaultMessage<Kind::buildFinished>(),
                                           defaultMessage<Kind::error>(),
                                           defaultMessage<Kind::builds>(),
                                           defaultMessage<Kind::ok>()};
  for (const auto& message : messages) {
    auto kind = std::string(tw::rawValue(message.kind()));
    SCOPED_TRACE(kind);
    auto error = errorFor(message);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ProtocolErrorCode::invalidMessage);
    EXPECT_EQ(error->message, "\u201C" + kind + "\u201D is sent by the Mac, not by clients.");
  }
}

// ---- concurrency ----------------------------------------------------------------------------------

TEST_F(DeviceSessionTest, AWaitingRequestIsOvertakenAndBothAreMatched) {
  connect();
  deviceList.devices = {phoneDevice()};
  // Stops resolveDevice at the device list, which leaves it pending while a later request goes
  // through.
  deviceList.gate.closed = true;
  std::optional<TWClient::DeviceResolution> resolution;
  auto resolve = [](std::shared_ptr<TWClient> c, std::optional<TWClient::DeviceResolution>* out) -> tw::Task<void> {
    *out = co_await c->resolveDevice();
  };
  asio::co_spawn(io, resolve(client, &resolution), asio::detached);
  ASSERT_TRUE(runUntil([&] { return deviceList.gate.waiting == 1; }));

  auto builds = ask(TWMessage::listBuilds());
  EXPECT_EQ(builds.kind(), Kind::builds);
  // The list of builds has been answered while the first request is still open, so requests don't
  // queue behind one another.
  EXPECT_FALSE(resolution);
  deviceList.gate.open();
  ASSERT_TRUE(runUntil([&] { return resolution.has_value(); }));
  EXPECT_EQ(resolution->kind(), TWClient::DeviceResolution::Case::resolved);

  // On the wire the later request's answer left first; each names its own request.
  auto requests = phone->sent();
  auto replies = sentByMac();
  // The hello and the two requests make three messages each way, so the indexes from the end below
  // are in range.
  ASSERT_GE(requests.size(), 3u);
  ASSERT_GE(replies.size(), 3u);
  const auto& resolveRequest = requests[requests.size() - 2];
  const auto& listRequest = requests[requests.size() - 1];
  EXPECT_EQ(resolveRequest.message.kind(), Kind::resolveDevice);
  EXPECT_EQ(replies[replies.size() - 2].replyTo, listRequest.id);
  EXPECT_EQ(replies[replies.size() - 1].replyTo, resolveRequest.id);
  EXPECT_NE(replies[replies.size() - 1].id, resolveRequest.id) << "every reply has an id of its own";
}

TEST_F(DeviceSessionTest, AStoppedSessionFinishesItsRequestsAndDropsTheirAnswers) {
  connect();
  deviceList.gate.closed = true;
  // Sent raw, because its answer will be dropped and a client request would wait for it in vain.
  phone->send(TWMessage::resolveDevice(), std::nullopt);
  ASSERT_TRUE(runUntil([&] { return deviceList.gate.waiting == 1; }));

  std::weak_ptr<DeviceSession> weak = session;
  session->stop();
  // The host and the test each hold the session. Once both let go, the pending request is the only
  // owner left, which the weak pointer then shows.
  host->session.reset();
  session.reset();
  // Lets the work that stop() ended unwind first, so that it can't be what keeps the session
  // alive.
  poll();
  EXPECT_TRUE(macEnd->isClosed());
  EXPECT_FALSE(weak.expired()) << "the request holds its session until it has answered";

  auto before = sentByMac().size();
  deviceList.gate.open();
  // Once the gate opens, the request finishes and releases the last reference. A session that
  // stayed alive here would be held by a cycle.
  EXPECT_TRUE(runUntil([&] { return weak.expired(); }));
  EXPECT_EQ(sentByMac().size(), before) << "the cancelled channel drops the answer";
}

// ---- stopping ---------------------------------------------------------------------------------------

// Sessions made by the test itself, each on a channel pair of its own, started or not as a case says.
class DeviceSessionStopTest : public DeviceSessionTest {
 protected:
  // Keeps both channel ends apart from the session, so that the Mac's end can still be inspected
  // after the session is released.
  struct Made {
    std::shared_ptr<tw::InMemoryChannel> phone, mac;
    std::shared_ptr<DeviceSession> session;
  };
  // Returns a session that hasn't been started. It shares the fixture's host and loop but not its
  // channel, so stopping it leaves the fixture's own session alone.
  Made make() {
    auto [phoneEnd, macSide] = tw::InMemoryChannel::createPair();
    auto made = DeviceSession::create(io.get_executor(), deviceID, macSide,
                                      tw::PairKey(macIdentity, deviceIdentity.publicKeys()), host, sessionOptions);
    return {phoneEnd, macSide, made};
  }
  // Runs `work` on a thread of its own while the main loop runs.
  void onOtherThread(const std::function<void()>& work) {
    // Written by the worker and read by the main loop, hence atomic.
    std::atomic<bool> done = false;
    std::thread thread([&] {
      work();
      done = true;
    });
    runUntil([&] { return done.load(); });
    // Joined whatever runUntil() returned: the thread refers to `work` and `done`, and destroying
    // a joinable std::thread ends the program.
    thread.join();
  }
};

TEST_F(DeviceSessionStopTest, StopIsSafeFromAnyThreadAtAnyTimeAndLeavesTheSessionStopped) {
  struct Case {
    const char* name;
    std::function<void(Made&)> scenario;
  };
  const std::vector<Case> cases = {
      {"before start",
       [](Made& m) {
         // The stop comes first and must be remembered, so that the later start() does nothing.
         m.session->stop();
         m.session->start();
       }},
      // Outside the running main loop, start() leaves the loop's first step for later.
      {"before the event loop's first step",
       [](Made& m) {
         m.session->start();
         m.session->stop();
       }},
      {"twice",
       [this](Made& m) {
         m.session->start();
         poll();
         m.session->stop();
         m.session->stop();
       }},
      {"from another thread before the first step",
       [](Made& m) {
         m.session->start();
         // The main thread blocks in join() and the loop stands still, so stop() has to return
         // without help from the loop or this would hang.
         std::thread([&] { m.session->stop(); }).join();
       }},
      {"from another thread while the main loop runs",
       [this](Made& m) {
         m.session->start();
         poll();
         onOtherThread([&] { m.session->stop(); });
       }},
      {"after the channel ended the session",
       [this](Made& m) {
         m.session->start();
         poll();
         // Here the channel ends first, and stop() then meets a session that has already finished
         // by itself.
         m.mac->close(std::nullopt);
         poll();
         m.session->stop();
       }},
      {"racing the channel's end",
       [this](Made& m) {
         m.session->start();
         poll();
         // The close, the stop and the main loop run on three threads at once, and either ending
         // may come first. The outcome checked below must be the same.
         std::thread closing([&] { m.mac->close(std::nullopt); });
         onOtherThread([&] { m.session->stop(); });
         closing.join();
       }},
      {"then released at once",
       [](Made& m) {
         m.session->start();
         m.session->stop();
         // Drops the test's reference before the loop has taken a step, so any step still queued
         // must cope with the session being released.
         m.session.reset();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Races are tried more than once.
    for (int round = 0; round < 10; ++round) {
      // Each round needs a new channel and session, since a stopped session can't be used again.
      auto m = make();
      EXPECT_NO_THROW({
        c.scenario(m);
        poll();
      });
      EXPECT_TRUE(m.mac->isClosed()) << "the channel is cancelled";
      EXPECT_TRUE(m.mac->events().isEnded());
      // Zero starts are fine when the stop came first. Two would mean that the session opened its
      // channel again.
      EXPECT_LE(m.mac->startCalls(), 1);
      // The case that released its session has nothing left to restart.
      if (!m.session) continue;
      // A stopped session reads nothing more and is not started again.
      m.session->start();
      // A valid hello would normally be stored and acknowledged. Neither happening shows that the
      // second start() had no effect.
      m.phone->send(TWMessage::hello(makeHello()), std::nullopt);
      EXPECT_NO_THROW(poll());
      EXPECT_TRUE(m.mac->sent().empty());
      EXPECT_FALSE(m.session->hello());
    }
  }
}

}  // namespace

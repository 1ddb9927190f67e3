// From the phone to the build's result: the phone stand-in as a process of its own, the development
// relay with TLS, a local iCloud, the stand-in toolchain and the relay host in this process.
#include <gtest/gtest.h>

#include "tests/LarkspireServer/Sessions/EndToEnd.hpp"
#include "tests/LarkspireServer/Sessions/PhoneProcess.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using transporttest::EndToEnd;
using transporttest::PhoneProcess;

namespace {

class RelayTransportIntegration : public ::testing::Test {
 protected:
  explicit RelayTransportIntegration(transporttest::EndToEndOptions options = {}) : mac(options) {}

  // Runs one phone command to its end while the Mac side works.
  std::unique_ptr<PhoneProcess> phone(const std::string& name, std::vector<std::string> command,
                                      std::vector<std::string> extra = {}) {
    auto args = mac.phoneOptions(name);
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), command.begin(), command.end());
    auto output = mac.folder() / (name + "-" + std::to_string(++runs) + ".jsonl");
    auto process = std::make_unique<PhoneProcess>(args, output);
    EXPECT_TRUE(mac.runUntil([&] { return process->finished(); }, 60s)) << process->transcript();
    return process;
  }

  // The Live Activity and notification pushes for one token, in the order the relay logged them.
  std::vector<json> pushesFor(const std::string& token) const {
    std::vector<json> out;
    for (auto& push : mac.pushes())
      if (push.value("token", "") == token) out.push_back(push);
    return out;
  }
  static std::string apsEvent(const json& push) { return push["payload"]["aps"].value("event", ""); }
  // The Mac's session for a device: the open one, or one it opens for a paired device.
  std::shared_ptr<lark::DeviceSession> sessionOf(const std::string& deviceID) {
    std::shared_ptr<lark::DeviceSession> found;
    mac.onMain([&] { found = mac.transport->session(deviceID); });
    return found;
  }
  // Waits until the relay logged the push that ends the token's Live Activity.
  bool activityEnded(const std::string& token) {
    return mac.runUntil([&] {
      auto p = pushesFor(token);
      return !p.empty() && apsEvent(p.back()) == "end";
    });
  }

  EndToEnd mac;
  int runs = 0;
};

TEST_F(RelayTransportIntegration, APhoneNotInICloudIsRefusedWithANotice) {
  auto hello = phone("stranger", {"hello"});
  EXPECT_EQ(hello->status(), 3) << hello->transcript();
  ASSERT_TRUE(hello->saw("error"));
  EXPECT_NE(hello->events("error").front().value("message", "").find("not paired"), std::string::npos);
  EXPECT_TRUE(mac.paired->devices->empty());
  auto id = phone("stranger", {"id"});
  ASSERT_TRUE(id->saw("id")) << id->transcript();
  EXPECT_FALSE(sessionOf(id->events("id").front().value("id", "")));
}

TEST_F(RelayTransportIntegration, APairedPhoneBuildsLocallyAndFollowsTheBuild) {
  ASSERT_EQ(phone("anna", {"pair"})->status(), 0);
  auto hello = phone("anna", {"hello"}, {"--notification-token", "note-anna"});
  ASSERT_EQ(hello->status(), 0) << hello->transcript();
  auto ack = hello->events("helloAck").front();
  EXPECT_EQ(ack.value("hostID", ""), mac.macID());
  EXPECT_EQ(ack.value("hostName", ""), "Test Mac");
  ASSERT_EQ(mac.paired->devices->size(), 1u);

  auto projects = phone("anna", {"projects"});
  ASSERT_EQ(projects->status(), 0) << projects->transcript();
  auto list = projects->events("projects").front()["projects"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].value("name", ""), "App");

  auto build = phone("anna", {"build", "App", "App", "--mode", "local", "--activity-token", "live-1"},
                     {"--notification-token", "note-anna"});
  ASSERT_EQ(build->status(), 0) << build->transcript();
  EXPECT_TRUE(build->saw("buildAccepted"));
  auto statuses = build->events("buildStatus");
  ASSERT_FALSE(statuses.empty());
  auto finished = build->events("buildFinished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(finished[0].value("success", false));
  EXPECT_EQ(finished[0].value("deployMode", ""), "local");

  // The Live Activity: the hand-over at once (10), every new phase at once (10), updates within a
  // phase no closer than the throttle (5), and the final push ending it (10). No notification
  // after a successful local install.
  ASSERT_TRUE(activityEnded("live-1"));
  auto live = pushesFor("live-1");
  ASSERT_GE(live.size(), 3u);
  EXPECT_EQ(live.front()["priority"], 10);
  EXPECT_EQ(apsEvent(live.back()), "end");
  EXPECT_EQ(live.back()["priority"], 10);
  int lowPriority = 0;
  for (auto& push : live) {
    EXPECT_EQ(push["kind"], "liveactivity");
    if (push["priority"] == 5) ++lowPriority;
  }
  EXPECT_GT(lowPriority, 0);
  EXPECT_TRUE(pushesFor("note-anna").empty());

  // The phone opens what the relay carried: phases in order, the end last.
  auto opened = phone("anna", {"pushes", mac.pushLog().string()});
  ASSERT_EQ(opened->status(), 0) << opened->transcript();
  auto states = opened->events("liveActivity");
  ASSERT_EQ(states.size(), live.size());
  EXPECT_EQ(states.back().value("phase", ""), "succeeded");
  EXPECT_TRUE(states.back().value("end", false));

  auto builds = phone("anna", {"builds"});
  ASSERT_EQ(builds->status(), 0);
  EXPECT_EQ(builds->events("builds").front()["builds"].size(), 1u);
}

TEST_F(RelayTransportIntegration, ARemoteBuildUploadsAnIpaThePhoneFetchesAndEndsItsActivityLater) {
  ASSERT_EQ(phone("ben", {"pair"})->status(), 0);
  auto build = phone("ben", {"build", "App", "App", "--mode", "remote", "--activity-token", "live-2"},
                     {"--notification-token", "note-ben"});
  ASSERT_EQ(build->status(), 0) << build->transcript();
  ASSERT_TRUE(build->saw("artifact")) << build->transcript();
  EXPECT_EQ(build->events("buildFinished").front().value("deployMode", ""), "remote");

  ASSERT_TRUE(activityEnded("live-2"));
  auto live = pushesFor("live-2");
  ASSERT_GE(live.size(), 2u);
  // The final update keeps the activity; the end follows after the delay.
  EXPECT_EQ(apsEvent(live[live.size() - 2]), "update");
  EXPECT_EQ(live[live.size() - 2]["priority"], 10);
  EXPECT_EQ(apsEvent(live.back()), "end");
  // The Mac no longer follows the build: its owner cannot give it a token any more.
  const auto buildID = tw::Uuid::parse(build->events("buildAccepted").front().value("buildID", ""));
  ASSERT_TRUE(buildID);
  bool kept = true;
  mac.onMain([&] { kept = mac.transport->setActivityToken("live-3", *buildID, mac.paired->devices->front().id()); });
  EXPECT_FALSE(kept);

  auto notes = pushesFor("note-ben");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["kind"], "alert");
  EXPECT_EQ(notes[0]["priority"], 10);
  auto opened = phone("ben", {"pushes", mac.pushLog().string()});
  ASSERT_EQ(opened->status(), 0) << opened->transcript();
  auto alert = opened->events("notification");
  ASSERT_EQ(alert.size(), 1u);
  EXPECT_EQ(alert[0]["content"].value("title", ""), "Demo built successfully");
  EXPECT_EQ(alert[0]["content"].value("body", ""), "Tap to install it on this device");
  EXPECT_EQ(alert[0]["collapseID"], build->events("buildAccepted").front()["buildID"]);
}

TEST_F(RelayTransportIntegration, ThePhoneCancelsItsBuild) {
  ASSERT_EQ(phone("cleo", {"pair"})->status(), 0);
  auto build = phone("cleo", {"build", "App", "App", "--mode", "local", "--cancel-after-phase", "building"},
                     {"--notification-token", "note-cleo"});
  EXPECT_EQ(build->status(), 1) << build->transcript();
  ASSERT_TRUE(build->saw("cancelReply")) << build->transcript();
  auto finished = build->events("buildFinished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].value("phase", ""), "cancelled");

  ASSERT_TRUE(mac.runUntil([&] { return pushesFor("note-cleo").size() == 1; }));
  auto opened = phone("cleo", {"pushes", mac.pushLog().string()});
  auto alert = opened->events("notification");
  ASSERT_EQ(alert.size(), 1u);
  EXPECT_EQ(alert[0]["content"].value("title", ""), "App was cancelled");
  EXPECT_EQ(alert[0]["content"].value("body", ""), "Test Mac");
}

TEST_F(RelayTransportIntegration, BadInputEndsWithAOneLineErrorAndNoHang) {
  ASSERT_EQ(phone("dana", {"pair"})->status(), 0);
  auto unknownProject = phone("dana", {"build", "Nope", "App"});
  EXPECT_EQ(unknownProject->status(), 1);
  EXPECT_NE(unknownProject->errorOutput().find("no project Nope"), std::string::npos) << unknownProject->transcript();
  auto unknownScheme = phone("dana", {"build", "App", "Nope"});
  EXPECT_EQ(unknownScheme->status(), 1);
  EXPECT_NE(unknownScheme->errorOutput().find("no scheme Nope"), std::string::npos) << unknownScheme->transcript();

  auto args = mac.phoneOptions("dana");
  args[1] = "wss://localhost:9";  // nothing listens there
  args[args.size() - 1] = "2";    // the time-out
  args.push_back("hello");
  PhoneProcess wrongRelay(args, mac.folder() / "wrong-relay.jsonl");
  ASSERT_TRUE(mac.runUntil([&] { return wrongRelay.finished(); }, 20s));
  EXPECT_EQ(wrongRelay.status(), 4) << wrongRelay.transcript();
}

class RelayTransportReplayIntegration : public RelayTransportIntegration {
 protected:
  RelayTransportReplayIntegration()
      : RelayTransportIntegration(transporttest::EndToEndOptions{.relayOptions = {"--replay-after-ms", "3000"}}) {}
};

TEST_F(RelayTransportReplayIntegration, APacketReplayedIntoANewSessionIsRefused) {
  ASSERT_EQ(phone("eve", {"pair"})->status(), 0);
  auto hello = phone("eve", {"hello"});
  ASSERT_EQ(hello->status(), 0) << hello->transcript();
  auto deviceID = mac.paired->devices->front().id();
  auto old = sessionOf(deviceID);
  ASSERT_TRUE(old && old->hello());
  // A newer session for the device, as when it opens one again; the relay then plays the hello
  // it captured into it.
  auto device = *mac.paired->device(deviceID);
  tw::PairKey key(*mac.transport->identity(), device.keys);
  std::shared_ptr<lark::DeviceSession> fresh;
  mac.onMain([&] { fresh = mac.transport->openSession(device, key); });
  mac.runUntil([] { return false; }, 4s);
  EXPECT_FALSE(fresh->hello());
}

TEST_F(RelayTransportIntegration, APairedPhoneRemovedFromICloudIsForgottenAtTheNextCheck) {
  ASSERT_EQ(phone("finn", {"pair"})->status(), 0);
  ASSERT_EQ(phone("finn", {"hello"})->status(), 0);
  ASSERT_EQ(mac.paired->devices->size(), 1u);
  const auto deviceID = mac.paired->devices->front().id();
  ASSERT_EQ(phone("finn", {"unpair"})->status(), 0);
  // The next run checks each paired device once, at its first packet.
  mac.startMac();
  phone("finn", {"hello"});
  ASSERT_TRUE(mac.runUntil([&] { return mac.paired->devices->empty(); }));
  EXPECT_FALSE(sessionOf(deviceID));
  auto again = phone("finn", {"hello"});
  EXPECT_EQ(again->status(), 3) << again->transcript();
}

}  // namespace

namespace {

// A connection that cannot work is named at once, whatever the time-out.
TEST_F(RelayTransportIntegration, AConnectionThatCannotWorkIsNamedAtOnce) {
  ASSERT_EQ(phone("ivy", {"pair"})->status(), 0);
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&)> change;
    std::string said;
  };
  const std::vector<Case> cases{
      {"the relay's authority not given",
       [](std::vector<std::string>& args) { args.erase(args.begin() + 2, args.begin() + 4); },
       "The relay's certificate is not trusted (certificate verify failed"},
      {"nothing listens", [](std::vector<std::string>& args) { args[1] = "wss://localhost:9"; },
       "The relay refused the connection (Connection refused); is it running at wss://localhost:9?"},
      {"no such host", [](std::vector<std::string>& args) { args[1] = "wss://no-such-host.invalid:443"; },
       "The relay's address does not resolve ("},
  };
  for (const auto& c : cases) {
    auto args = mac.phoneOptions("ivy");
    ASSERT_EQ(args[2], "--ca-file");
    c.change(args);
    args.back() = "600";  // the time-out: none of these waits for it
    args.push_back("hello");
    PhoneProcess hello(args, mac.folder() / ("ivy-" + std::string(c.name) + ".jsonl"));
    ASSERT_TRUE(mac.runUntil([&] { return hello.finished(); }, 60s)) << c.name;
    EXPECT_EQ(hello.status(), 4) << c.name << "\n" << hello.transcript();
    EXPECT_NE(hello.errorOutput().find(c.said), std::string::npos) << c.name << "\n" << hello.transcript();
  }
}

// The Mac says "not paired" at most once a second; a phone that asks again within that second
// still hears it, because it says hello again until it is answered.
TEST_F(RelayTransportIntegration, APhoneThatIsNotPairedHearsItEachTimeItAsks) {
  for (int i = 0; i < 3; ++i) {
    auto hello = phone("jude", {"hello"});
    EXPECT_EQ(hello->status(), 3) << "attempt " << i << "\n" << hello->transcript();
  }
}

TEST_F(RelayTransportIntegration, ABuildForADeviceTheMacDoesNotKnowIsRefusedBeforeItStarts) {
  ASSERT_EQ(phone("kim", {"pair"})->status(), 0);
  auto build = phone("kim", {"build", "App", "App", "--mode", "local", "--udid", "NOT-A-DEVICE"});
  EXPECT_EQ(build->status(), 1) << build->transcript();
  EXPECT_NE(build->errorOutput().find("The Mac refused the device NOT-A-DEVICE: This Mac does not know a device with "
                                      "UDID NOT-A-DEVICE."),
            std::string::npos)
      << build->transcript();
  EXPECT_FALSE(build->saw("buildAccepted")) << build->transcript();
  EXPECT_TRUE(mac.history->summaries().empty());

  // The device the Mac knows is selected, and the build goes to it.
  auto chosen = phone("kim", {"build", "App", "App", "--mode", "local", "--udid", EndToEnd::udid});
  ASSERT_EQ(chosen->status(), 0) << chosen->transcript();
  ASSERT_TRUE(chosen->saw("deviceResolved"));
  EXPECT_EQ(chosen->events("deviceResolved").front()["device"].value("udid", ""), EndToEnd::udid);
}

// What the plain output says (and does not say twice).
TEST_F(RelayTransportIntegration, ThePlainOutputSaysWhatHappened) {
  ASSERT_EQ(phone("lee", {"pair"})->status(), 0);
  auto projects = phone("lee", {"projects"}, {"--plain"});
  EXPECT_NE(projects->transcript().find("1 project\n"), std::string::npos) << projects->transcript();

  auto build = phone("lee", {"build", "App", "App", "--mode", "local"}, {"--plain"});
  ASSERT_EQ(build->status(), 0) << build->transcript();
  std::istringstream lines(build->transcript());
  std::string previous, accepted;
  for (std::string line; std::getline(lines, line); previous = line) {
    EXPECT_NE(line, previous) << build->transcript();
    if (line.rfind("Build ", 0) == 0 && line.find(" accepted") != std::string::npos) accepted = line.substr(6, 36);
  }
  ASSERT_FALSE(accepted.empty()) << build->transcript();

  auto builds = phone("lee", {"builds"}, {"--plain"});
  EXPECT_NE(builds->transcript().find("1 build\n"), std::string::npos) << builds->transcript();
  auto cancel = phone("lee", {"cancel", accepted}, {"--plain"});
  EXPECT_EQ(cancel->status(), 0) << cancel->transcript();
  EXPECT_NE(cancel->transcript().find("Build " + accepted + " had already ended: Succeeded"), std::string::npos)
      << cancel->transcript();
  auto deleted = phone("lee", {"delete-app", accepted}, {"--plain"});
  EXPECT_EQ(deleted->status(), 0) << deleted->transcript();
  EXPECT_NE(deleted->transcript().find("Build " + accepted + " uploaded no app; there was nothing to delete"),
            std::string::npos)
      << deleted->transcript();

  auto cancelled =
      phone("lee", {"build", "App", "App", "--mode", "local", "--cancel-after-phase", "building"}, {"--plain"});
  EXPECT_EQ(cancelled->status(), 1) << cancelled->transcript();
  EXPECT_EQ(cancelled->transcript().find("Cancelled Cancelled"), std::string::npos) << cancelled->transcript();
  EXPECT_EQ(cancelled->transcript().find("Cancelled: Cancelled"), std::string::npos) << cancelled->transcript();
  EXPECT_NE(cancelled->transcript().find("\nCancelled\n"), std::string::npos) << cancelled->transcript();
}

// A command line that cannot be used is refused before anything is connected.
TEST_F(RelayTransportIntegration, TheCommandLineIsCheckedBeforeConnecting) {
  struct Case {
    std::vector<std::string> command;
    std::string said;
  };
  const std::vector<Case> cases{
      {{"build"}, "The command build needs a project."},
      {{"build", "App", "App", "--mode", "sideways"}, "Unknown deploy mode sideways (auto, local or remote)."},
      {{"watch", "not-a-build"}, "Not a build id: not-a-build."},
      {{"hello", "extra"}, "The command hello takes no arguments (not extra)."},
      {{"cancel"}, "The command cancel needs a build id."},
  };
  for (const auto& c : cases) {
    auto args = mac.phoneOptions("max");
    args[1] = "wss://localhost:9";  // nothing listens: a connection would fail
    args.insert(args.end(), c.command.begin(), c.command.end());
    PhoneProcess run(args, mac.folder() / ("max-" + std::to_string(++runs) + ".jsonl"));
    ASSERT_TRUE(mac.runUntil([&] { return run.finished(); }, 30s));
    EXPECT_EQ(run.status(), 2) << run.transcript();
    // The error, then the usage: no word of a connection.
    const auto said = run.errorOutput();
    EXPECT_EQ(said.substr(0, said.find('\n')), "tidewell-phone: " + c.said) << run.transcript();
    EXPECT_NE(said.find("usage: tidewell-phone"), std::string::npos) << run.transcript();
    EXPECT_EQ(said.find("Relay connection"), std::string::npos) << run.transcript();
  }
}

// A build that takes a few seconds, for following it from another device.
class RelayTransportSlowBuildIntegration : public RelayTransportIntegration {
 protected:
  RelayTransportSlowBuildIntegration() : RelayTransportIntegration(transporttest::EndToEndOptions{.lineDelay = 0.03}) {}
};

// A device that watches another's build hears nothing unasked: it asks again until the build ends.
TEST_F(RelayTransportSlowBuildIntegration, WatchingAnotherDevicesBuildFollowsItToItsEnd) {
  ASSERT_EQ(phone("nia", {"pair"})->status(), 0);
  auto started = phone("nia", {"build", "App", "App", "--mode", "local", "--no-follow"});
  ASSERT_EQ(started->status(), 0) << started->transcript();
  const auto buildID = started->events("buildAccepted").front().value("buildID", "");
  ASSERT_EQ(phone("oto", {"pair"})->status(), 0);
  auto watch = phone("oto", {"watch", buildID});
  ASSERT_EQ(watch->status(), 0) << watch->transcript();
  auto statuses = watch->events("buildStatus");
  ASSERT_GE(statuses.size(), 2u) << watch->transcript();
  EXPECT_EQ(statuses.front().value("buildID", ""), buildID);
  auto finished = watch->events("buildFinished");
  ASSERT_EQ(finished.size(), 1u) << watch->transcript();
  EXPECT_TRUE(finished[0].value("success", false));
  // The answer came first, then the news, then the end.
  EXPECT_EQ(watch->lines().back().value("event", ""), "buildFinished");
}

}  // namespace

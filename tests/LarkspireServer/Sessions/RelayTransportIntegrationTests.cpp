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
  EXPECT_TRUE(mac.transport->sessions().empty());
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
  EXPECT_TRUE(mac.transport->buildOwners().empty());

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
  auto old = mac.transport->sessions().at(deviceID);
  ASSERT_TRUE(old->hello());
  // A newer session for the device, as when it opens one again; the relay then plays the hello
  // it captured into it.
  auto device = *mac.paired->device(deviceID);
  tw::PairKey key(*mac.transport->identity(), device.keys);
  std::shared_ptr<lark::DeviceSession> fresh;
  mac.onMain([&] {
    fresh = mac.transport->openSession(device, key, *mac.transport->identity(), mac.transport->connection());
  });
  mac.runUntil([] { return false; }, 4s);
  EXPECT_FALSE(fresh->hello());
}

TEST_F(RelayTransportIntegration, APairedPhoneRemovedFromICloudIsForgottenAtTheNextCheck) {
  ASSERT_EQ(phone("finn", {"pair"})->status(), 0);
  ASSERT_EQ(phone("finn", {"hello"})->status(), 0);
  ASSERT_EQ(mac.paired->devices->size(), 1u);
  ASSERT_EQ(phone("finn", {"unpair"})->status(), 0);
  // The next run checks each paired device once, at its first packet.
  mac.startMac();
  phone("finn", {"hello"});
  ASSERT_TRUE(mac.runUntil([&] { return mac.paired->devices->empty(); }));
  EXPECT_TRUE(mac.transport->sessions().empty());
  auto again = phone("finn", {"hello"});
  EXPECT_EQ(again->status(), 3) << again->transcript();
}

}  // namespace

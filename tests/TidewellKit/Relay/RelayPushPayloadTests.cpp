/*
 * Checks the push payloads a Mac sends to its paired device: live activity updates and alerts for
 * finished builds. The visible part holds placeholders, while the real content travels sealed with
 * the pair key and bound to the ids of sender and receiver. The tests build a payload, parse it
 * back, look at the visible fields and then open the sealed part; opening gives nothing, without
 * throwing, when an id, the key lookup or the shape is wrong.
 */
#include "TidewellKit/Relay/RelayPushPayload.hpp"

#include <gtest/gtest.h>

#include "TidewellKit/Relay/SealedValue.hpp"
#include "tests/TidewellKit/Relay/RelayPeers.hpp"

using namespace tw;
using relaytest::Peers;

namespace {

// Phase and detail differ from the placeholder's unknown phase and empty detail, so the sealed
// state cannot be mistaken for the visible one.
BuildActivityState fullState() {
  return BuildActivityState(BuildPhase::building, 0.25, "Compiling Foo.swift", 2, DeployMode::remote, std::nullopt,
                            "Foo", std::nullopt);
}

json::Json parse(const Bytes& b) { return json::JSONDecoder::parse(toString(b)); }

FinishedAlertContent content() {
  return FinishedAlertContent{
      .buildID = "B1",
      .title = "Foo",
      .body = "Build succeeded.",
      .phase = BuildPhase::succeeded,
      .projectID = "P1",
      .iconHash = "abc",
      .deployMode = DeployMode::local,
      .app = BuiltAppInfo{.bundleID = "app.foo", .version = "1.0", .build = "7", .name = "Foo"}};
}

}  // namespace

TEST(RelayPushPayload, LiveActivityUpdateAndEnd) {
  Peers p;
  // The fraction shows that times are cut to whole seconds: 1000.9 gives the timestamp 1000, and
  // the stale date lies 300 seconds later at 1300.
  auto now = dateFromSecondsSince1970(1000.9);
  auto update = parse(RelayPushPayload::liveActivity(fullState(), p.key, p.mac.id(), p.device.id(), false, now));
  ASSERT_EQ(update.size(), 1u);
  const auto& aps = update["aps"];
  EXPECT_EQ(aps.size(), 4u);
  EXPECT_EQ(aps["timestamp"], 1000);
  EXPECT_EQ(aps["stale-date"], 1300);
  EXPECT_EQ(aps["event"], "update");
  EXPECT_FALSE(aps.contains("dismissal-date"));

  auto end = parse(RelayPushPayload::liveActivity(fullState(), p.key, p.mac.id(), p.device.id(), true, now));
  // The fifth key is the dismissal date, present only when the activity ends and equal to the
  // timestamp.
  EXPECT_EQ(end["aps"].size(), 5u);
  EXPECT_EQ(end["aps"]["event"], "end");
  EXPECT_EQ(end["aps"]["dismissal-date"], 1000);
}

TEST(RelayPushPayload, LiveActivityContentIsAPlaceholderThatOpensOnlyForItsDevice) {
  Peers p;
  auto bytes = RelayPushPayload::liveActivity(fullState(), p.key, p.mac.id(), p.device.id(), false, Date{});
  EXPECT_EQ(toString(bytes).find("\n"), std::string::npos);
  const auto contentState = parse(bytes)["aps"]["content-state"];
  EXPECT_EQ(contentState.size(), 3u);
  // The placeholder must itself decode as a BuildActivityState, because the sealed state travels
  // inside it and openedActivityState takes it from there.
  auto placeholder = json::platformDefaultDecoder().decodeJson<BuildActivityState>(contentState);
  EXPECT_EQ(placeholder.phase, BuildPhase::unknown);
  EXPECT_EQ(placeholder.detail, "");
  EXPECT_EQ(RelayPushPayload::openedActivityState(placeholder, p.mac.id(), p.device.id(), p.key), fullState());
  // The key is right but the ids are swapped: content sealed from Mac to device must not open as
  // if sent the other way.
  EXPECT_EQ(RelayPushPayload::openedActivityState(placeholder, p.device.id(), p.mac.id(), p.key), std::nullopt);
  EXPECT_EQ(RelayPushPayload::openedActivityState(placeholder, p.mac.id(), RelayIdentity().id(), p.key), std::nullopt);
}

TEST(RelayPushPayload, FinishedAlertCarriesOnlyAPlaceholderAndOpens) {
  Peers p;
  auto doc = parse(RelayPushPayload::finishedAlert(content(), p.key, p.mac.id(), p.device.id()));
  EXPECT_EQ(doc.size(), 3u);
  // The Mac's id stays readable because the receiver needs it to look up the pair key before it
  // can open anything.
  EXPECT_EQ(doc["mac"], p.mac.id());
  EXPECT_EQ(doc["aps"]["alert"]["title"], "Larkspire");
  EXPECT_EQ(doc["aps"]["alert"]["body"], "A build finished.");
  EXPECT_EQ(doc["aps"]["sound"], "default");
  // On Apple platforms this flag lets a notification service extension change the alert before it
  // is shown.
  EXPECT_EQ(doc["aps"]["mutable-content"], 1);
  EXPECT_EQ(doc["aps"]["content-available"], 1);
  EXPECT_EQ(RelayPushPayload::openFinishedAlert(doc, p.device.id(), p.lookup()), content());

  // Leaves the optional fields unset, which must come back unset and not as empty values.
  FinishedAlertContent bare{.buildID = "B2", .title = "T", .body = "B", .phase = BuildPhase::failed};
  auto bareDoc = parse(RelayPushPayload::finishedAlert(bare, p.key, p.mac.id(), p.device.id()));
  EXPECT_EQ(RelayPushPayload::openFinishedAlert(bareDoc, p.device.id(), p.lookup()), bare);
}

TEST(RelayPushPayload, OpenFinishedAlertGivesNothingOnAnyProblem) {
  Peers p;
  auto good = parse(RelayPushPayload::finishedAlert(content(), p.key, p.mac.id(), p.device.id()));
  auto macNumber = good;
  macNumber["mac"] = 5;
  auto noSealed = good;
  noSealed.erase("sealed");
  auto lineBreak = good;
  auto text = good["sealed"].get<std::string>();
  // The break falls after four characters, on a base64 group boundary, so a decoder that skips
  // line breaks would still open the text. It has to be refused.
  lineBreak["sealed"] = text.substr(0, 4) + "\n" + text.substr(4);
  auto notContent = good;
  // Sealed with the right key and ids, so it decrypts, and the failure comes from decoding a list
  // of numbers as alert content.
  notContent["sealed"] = SealedValue::seal(std::vector<int>{1, 2}, p.key, p.mac.id(), p.device.id());
  // Each row spoils one thing in a call that otherwise works, so that one thing must cause the
  // empty result.
  struct Case {
    const char* name;
    json::Json doc;
    std::string device;
    RelayPushPayload::PairKeyLookup lookup;
  } cases[] = {
      {"mac is a number", macNumber, p.device.id(), p.lookup()},
      {"sealed missing", noSealed, p.device.id(), p.lookup()},
      {"no key for the Mac", good, p.device.id(), [](const std::string&) { return std::optional<PairKey>(); }},
      {"line break in the text", lineBreak, p.device.id(), p.lookup()},
      {"another device", good, RelayIdentity().id(), p.lookup()},
      {"not a finish alert", notContent, p.device.id(), p.lookup()},
      {"not an object", json::Json::array(), p.device.id(), p.lookup()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RelayPushPayload::openFinishedAlert(c.doc, c.device, c.lookup), std::nullopt);
  }
}

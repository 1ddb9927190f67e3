#include <gtest/gtest.h>

#include "TidewellKit/Models/BuildActivityState.hpp"
#include "TidewellKit/Relay/PairKey.hpp"
#include "TidewellKit/Relay/RelayPushPayload.hpp"
#include "TidewellKit/Relay/SealedValue.hpp"

using namespace tw;

namespace {
BuildActivityState decode(std::string_view text) {
  return json::platformDefaultDecoder().decode<BuildActivityState>(text);
}
// Parsed back into a value so that the comparisons don't depend on spacing in the encoded text.
json::Json encode(const BuildActivityState& s) {
  return json::JSONDecoder::parse(json::platformDefaultEncoder().encode(s));
}
}  // namespace

TEST(BuildActivityState, LenientDecoding) {
  // Missing keys are no error: an empty object gives the same state as the default constructor.
  auto empty = decode("{}");
  EXPECT_EQ(empty, BuildActivityState());
  EXPECT_EQ(empty.phase, BuildPhase::unknown);
  // An unfamiliar phase or deploy mode becomes unknown and does not throw, so one new value
  // doesn't cost the rest of the state.
  EXPECT_EQ(decode(R"({"phase":"warping"})").phase, BuildPhase::unknown);
  EXPECT_EQ(decode(R"({"deployMode":"teleport"})").deployMode, DeployMode::unknown);
  EXPECT_EQ(decode(R"({"progress":null,"detail":null})").progress, std::nullopt);
  // The key "extra" belongs to no field and is ignored.
  auto full = decode(R"({"phase":"building","progress":0.5,"detail":"d","queuePosition":3,"deployMode":"remote",
    "errorSummary":"e","appName":"A","finishedAt":12.5,"sealed":"s","downloadProgress":0.1,"extra":true})");
  EXPECT_EQ(full.phase, BuildPhase::building);
  EXPECT_EQ(full.queuePosition, 3);
  EXPECT_EQ(full.finishedAt, 12.5);
  EXPECT_EQ(full.downloadProgress, 0.1);
  // Leniency ends at wrong types: a number for the phase, a string for a number or an array for
  // the object throws.
  for (auto bad : {R"({"phase":3})", R"({"progress":"0.5"})", R"({"detail":1})", R"({"queuePosition":"1"})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(decode(bad), json::DecodingError);
  }
}

TEST(BuildActivityState, EncodingWritesPhaseAndDetailAlwaysAndOptionalsWhenPresent) {
  // The absent progress must leave no key at all; a null would make the exact comparison fail.
  auto minimal = encode(BuildActivityState(BuildPhase::building, std::nullopt, "Compiling"));
  EXPECT_EQ(minimal, json::Json({{"phase", "building"}, {"detail", "Compiling"}}));
  // A placeholder carries its text in sealed, while the readable fields give nothing away: phase
  // unknown and an empty detail, both still written.
  auto placeholder = encode(BuildActivityState::placeholder("T"));
  EXPECT_EQ(placeholder, json::Json({{"phase", "unknown"}, {"detail", ""}, {"sealed", "T"}}));
  BuildActivityState all(BuildPhase::failed, 1, "x", 1, DeployMode::local, "boom", "App", 99.5);
  // The constructor call above doesn't set this field, so it is assigned separately to take part
  // in the round trip.
  all.downloadProgress = 0.5;
  EXPECT_EQ(decode(json::platformDefaultEncoder().encode(all)), all);
}

TEST(BuildActivityState, FromStatus) {
  BuildRequestStatus status;
  status.phase = BuildPhase::failed;
  status.progress = 0.4;
  status.detail = "Linking";
  status.queuePosition = 2;
  status.deployMode = DeployMode::remote;
  status.error = BuildError(BuildPhase::linking, BuildErrorCode::buildFailed, "S", std::nullopt, {});
  status.finishedAt = dateFromSecondsSince1970(1234.5);
  BuildActivityState failed(status);
  // The summary is taken from the error of the failed status. There is no app yet, so appName
  // stays empty.
  EXPECT_EQ(failed.errorSummary, "S");
  EXPECT_EQ(failed.appName, std::nullopt);
  // A date is carried as seconds since 1970, with the fraction kept.
  EXPECT_EQ(failed.finishedAt, 1234.5);
  EXPECT_EQ(failed.queuePosition, 2);
  EXPECT_EQ(failed.detail, "Linking");

  // The error from above is still set on the status, yet the new state has no summary: it depends
  // on the phase, not just on an error being there.
  status.phase = BuildPhase::succeeded;
  status.app = BuiltAppInfo{.bundleID = "b", .version = "1", .build = "1", .name = "Foo"};
  BuildActivityState succeeded(status);
  EXPECT_EQ(succeeded.errorSummary, std::nullopt);
  EXPECT_EQ(succeeded.appName, "Foo");
  // Awaiting a download takes both a succeeded phase and a remote deploy mode. Local, no mode at
  // all, or a remote build that is still uploading each give false.
  EXPECT_TRUE(succeeded.isAwaitingDownload());
  succeeded.deployMode = DeployMode::local;
  EXPECT_FALSE(succeeded.isAwaitingDownload());
  succeeded.deployMode.reset();
  EXPECT_FALSE(succeeded.isAwaitingDownload());
  BuildActivityState uploading(BuildPhase::uploading, 0.9, "", std::nullopt, DeployMode::remote);
  EXPECT_FALSE(uploading.isAwaitingDownload());
}

TEST(BuildActivityState, Opened) {
  RelayIdentity mac, device;
  PairKey key(mac, device.publicKeys());
  BuildActivityState plain(BuildPhase::queued, std::nullopt, "Waiting");
  // A state with nothing sealed passes through unchanged, even without a key.
  EXPECT_EQ(RelayPushPayload::openedActivityState(plain, mac.id(), device.id(), std::nullopt), plain);
  // The state is sealed for one sender and one recipient, so opening needs the same two ids
  // besides the key.
  auto placeholder = BuildActivityState::placeholder(SealedValue::seal(plain, key, mac.id(), device.id()));
  EXPECT_EQ(RelayPushPayload::openedActivityState(placeholder, mac.id(), device.id(), key), plain);
  EXPECT_EQ(RelayPushPayload::openedActivityState(placeholder, mac.id(), device.id(), std::nullopt), std::nullopt);
  // The key is right but the recipient id belongs to a fresh identity, so opening fails.
  EXPECT_EQ(RelayPushPayload::openedActivityState(placeholder, mac.id(), RelayIdentity().id(), key), std::nullopt);
  EXPECT_EQ(
      RelayPushPayload::openedActivityState(BuildActivityState::placeholder("not base64!"), mac.id(), device.id(), key),
      std::nullopt);
  // This one opens correctly but holds the list [1]. Content that isn't a state gives nullopt like
  // the failures above, not an exception.
  auto notAState = BuildActivityState::placeholder(SealedValue::seal(std::vector<int>{1}, key, mac.id(), device.id()));
  EXPECT_EQ(RelayPushPayload::openedActivityState(notAState, mac.id(), device.id(), key), std::nullopt);
}

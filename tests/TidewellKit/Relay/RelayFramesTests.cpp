/*
 * Pins down the JSON frames a relay client exchanges with its relay: how they are built and
 * written as text, how text is parsed back, and how login frames are told from those of an
 * established session. Outgoing frames are mostly compared as JSON values, so spacing and escapes
 * matter in the serialize test alone. Incoming frames have separate readers for the login steps
 * and for what follows; these answer an unusable frame with nothing or false instead of throwing,
 * unlike the parser beneath them.
 */
#include <gtest/gtest.h>

#include "TidewellKit/Relay/RelayFrames.hpp"
#include "TidewellKit/Support/Json.hpp"

namespace rf = tw::relayframes;
using Json = nlohmann::json;
using namespace std::chrono_literals;

TEST(RelayFrames, SerializeIsCompactEscapesSlashesAndRefusesBrokenText) {
  // The default nlohmann object keeps its keys sorted, so "data" comes out before "type" whatever
  // order they are given in. The slash is written as \/ while + and = stay as they are.
  EXPECT_EQ(rf::serialize(Json{{"type", "send"}, {"data", "a/b+c="}}), R"({"data":"a\/b+c=","type":"send"})");
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so the text has to be refused instead of being
  // sent with replacement characters.
  EXPECT_THROW(rf::serialize(Json{{"to", std::string("\xff\xfe")}}), tw::json::EncodingError);
}

TEST(RelayFrames, ParseAcceptsObjectsAndArraysOnly) {
  EXPECT_TRUE(rf::parse(R"({"type":"authOK"})").is_object());
  EXPECT_TRUE(rf::parse("[1,2]").is_array());
  // Bare scalars are valid JSON, yet they fail with the same error type as empty, cut-off or
  // non-JSON text, so a caller has one error to catch.
  for (const char* bad : {"", "42", "\"text\"", "null", "{\"type\":", "not json"})
    EXPECT_THROW(rf::parse(bad), tw::json::DecodingError) << bad;
}

TEST(RelayFrames, OutgoingFramesCarryTheirKeys) {
  auto send = rf::sendFrame("peer", "ref-1", tw::Bytes{1, 2, 3, 4});
  // Base64 works in groups of three bytes: 1, 2, 3 give "AQID", and the 4 left over gives "BA==".
  EXPECT_EQ(send, (Json{{"type", "send"}, {"to", "peer"}, {"ref", "ref-1"}, {"data", "AQIDBA=="}}));
  // The inner braces become an array: nlohmann builds an object only if every element is itself a
  // pair that starts with a string.
  EXPECT_EQ(rf::watchFrame({"a", "b"}), (Json{{"type", "watch"}, {"ids", {"a", "b"}}}));
  auto auth = rf::authFrame(tw::Bytes(32, 0), tw::Bytes(64, 0xff));
  EXPECT_EQ(auth["type"], "auth");
  // Padded base64 takes 4 characters for each started group of 3 bytes: 32 bytes make 11 groups
  // and 44 characters, 64 bytes make 22 groups and 88.
  EXPECT_EQ(auth["publicKey"].get<std::string>().size(), 44u);
  EXPECT_EQ(auth["signature"].get<std::string>().size(), 88u);
}

TEST(RelayFrames, PushFrameKeysAndExpirationInWholeSeconds) {
  tw::RelayPush push{.token = "tok",
                     .kind = tw::RelayPush::Kind::liveactivity,
                     .priority = 5,
                     .payload = tw::toBytes(R"({"aps":{}})")};
  auto plain = rf::pushFrame("REF", push, Json{{"aps", Json::object()}});
  std::vector<std::string> keys;
  for (auto it = plain.begin(); it != plain.end(); ++it) keys.push_back(it.key());
  // An unset collapseID or expiration is left out altogether, not sent as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "payload", "priority", "ref", "token", "type"}));
  EXPECT_EQ(plain["kind"], "liveactivity");
  EXPECT_EQ(plain["priority"], 5);
  EXPECT_TRUE(plain["payload"].is_object());

  push.collapseID = "build-1";
  // The extra 900 ms must be cut off, not rounded up to the next second.
  push.expiration = tw::Date(std::chrono::seconds(1'700'000'000) + 900ms);
  auto full = rf::pushFrame("REF", push, Json::object());
  EXPECT_EQ(full["collapseID"], "build-1");
  // The type is checked first because get would quietly convert a floating-point number as well.
  ASSERT_TRUE(full["expiration"].is_number_integer());
  EXPECT_EQ(full["expiration"].get<std::int64_t>(), 1'700'000'000);
}

TEST(RelayFrames, PushKindsFromText) {
  EXPECT_EQ(tw::relayPushKind("alert"), tw::RelayPush::Kind::alert);
  EXPECT_EQ(tw::relayPushKind("background"), tw::RelayPush::Kind::background);
  EXPECT_EQ(tw::relayPushKind("liveactivity"), tw::RelayPush::Kind::liveactivity);
  EXPECT_EQ(tw::relayPushKind("Alert"), std::nullopt);
  EXPECT_TRUE((tw::RelayPushResult{200, std::nullopt}).isSuccess());
  EXPECT_FALSE((tw::RelayPushResult{410, "Unregistered"}).isSuccess());
}

TEST(RelayFrames, LoginFrames) {
  EXPECT_EQ(rf::challengeNonce(Json{{"type", "challenge"}, {"nonce", "abc"}}), "abc");
  EXPECT_EQ(rf::challengeNonce(Json{{"type", "challenge"}}), std::nullopt);
  EXPECT_EQ(rf::challengeNonce(Json{{"type", "challenge"}, {"nonce", 5}}), std::nullopt);
  EXPECT_EQ(rf::challengeNonce(Json{{"type", "authOK"}, {"nonce", "abc"}}), std::nullopt);
  EXPECT_TRUE(rf::isAuthOK(Json{{"type", "authOK"}}));
  EXPECT_FALSE(rf::isAuthOK(Json{{"type", "error"}, {"message", "x"}}));
  EXPECT_FALSE(rf::isAuthOK(Json{{"kind", "authOK"}}));
}

TEST(RelayFrames, IncomingFramesOfAnEstablishedSession) {
  struct Case {
    const char* json;
    std::optional<rf::IncomingFrame> expected;
  };
  // A missing or mistyped field that the frame cannot do without drops the whole frame, as
  // "online":1 or a space inside the base64 does. Other fields fall back: "to" becomes empty, a
  // status that is not a number becomes 0, and an error's message becomes "?". Login frames and
  // unknown types give nothing here.
  const std::vector<Case> cases = {
      {R"({"type":"message","from":"p","data":"AQIDBA=="})", rf::MessageFrame{"p", {1, 2, 3, 4}}},
      {R"({"type":"message","from":"p","data":"AQID BA=="})", std::nullopt},
      {R"({"type":"message","from":"p","data":"%%%"})", std::nullopt},
      {R"({"type":"message","data":"AQIDBA=="})", std::nullopt},
      {R"({"type":"presence","id":"p","online":true})", rf::PresenceFrame{"p", true}},
      {R"({"type":"presence","id":"p","online":false})", rf::PresenceFrame{"p", false}},
      {R"({"type":"presence","id":"p"})", std::nullopt},
      {R"({"type":"presence","id":"p","online":1})", std::nullopt},
      {R"({"type":"undeliverable","ref":"r"})", rf::UndeliverableFrame{"r", ""}},
      {R"({"type":"undeliverable","ref":"r","to":7})", rf::UndeliverableFrame{"r", ""}},
      {R"({"type":"undeliverable","ref":"r","to":"p"})", rf::UndeliverableFrame{"r", "p"}},
      {R"({"type":"undeliverable"})", std::nullopt},
      {R"({"type":"pushResult","ref":"r","status":200})", rf::PushResultFrame{"r", {200, std::nullopt}}},
      {R"({"type":"pushResult","ref":"r","status":410,"reason":"Gone"})", rf::PushResultFrame{"r", {410, "Gone"}}},
      {R"({"type":"pushResult","ref":"r"})", rf::PushResultFrame{"r", {0, std::nullopt}}},
      {R"({"type":"pushResult","ref":"r","status":"200"})", rf::PushResultFrame{"r", {0, std::nullopt}}},
      {R"({"type":"pushResult","status":200})", std::nullopt},
      {R"({"type":"error"})", rf::ErrorFrame{"?", std::nullopt}},
      {R"({"type":"error","message":"bad","ref":"r"})", rf::ErrorFrame{"bad", "r"}},
      {R"({"type":"error","message":3,"ref":4})", rf::ErrorFrame{"?", std::nullopt}},
      {R"({"type":"challenge","nonce":"n"})", std::nullopt},
      {R"({"type":"authOK"})", std::nullopt},
      {R"({"type":"somethingNew"})", std::nullopt},
      {R"({"type":5})", std::nullopt},
      {R"({"from":"p"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rf::decodeIncoming(Json::parse(c.json)), c.expected) << c.json;
}

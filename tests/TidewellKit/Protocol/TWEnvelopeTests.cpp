/*
 * Checks how TWEnvelope, an id with an optional replyTo and a TWMessage, is written to JSON and
 * read back, and what decoding does with unusual or broken input. One helper builds a filled-in
 * message for a given kind, and a loop over the enum sends each through the wire and storage
 * coders. Literal JSON is compared as well, because a round trip alone would still pass if writer
 * and reader changed together. The remaining tests cover the tolerated variants, the error
 * details, equality with hashing, and typed payload access.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "LarkspireServer/Host/JSONFile.hpp"
#include "TidewellKit/Models/TWJSON.hpp"
#include "TidewellKit/Protocol/TWEnvelope.hpp"
#include "TidewellKit/Support/Iso8601.hpp"

using namespace tw;
using Kind = TWMessage::Kind;

namespace {

// Parsed during static initialisation and dereferenced unchecked, so the literals here must stay
// valid.
const Uuid idA = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const Uuid idB = *Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
// A whole second, so equality after a round trip does not depend on how fractions are written.
const Date t1 = *iso8601::parse("2026-12-21T18:45:09Z");

// A representative message of each kind.
TWMessage sample(Kind kind) {
  const DeviceInfo device{.udid = "U1", .name = "Phone", .model = "iPhone16,1", .isReachable = true, .isPaired = true};
  // 0.25 is exact in binary, so the decoded progress can be compared with ==. The ellipsis in
  // detail puts a non-ASCII character through the coders.
  const BuildStatus status{
      .buildID = idA, .phase = BuildPhase::building, .progress = 0.25, .detail = "Building…", .updatedAt = t1};
  const BuildError refused(BuildPhase::preparing, BuildErrorCode::invalidRequest, "No such scheme.");
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // newly added kind.
  switch (kind) {
    case Kind::hello: return TWMessage::hello({"inst", "iPhone16,1", "18.2", "1.0", 5, "Phone"});
    case Kind::helloAck: return TWMessage::helloAck({"ab12", "Mac", "1.0.0", 5, device});
    case Kind::listProjects: return TWMessage::listProjects();
    case Kind::projects:
      return TWMessage::projects({{ProjectInfo{.id = idA, .name = "Demo", .schemes = {"Demo"}}}, t1});
    case Kind::getProjectIcon: return TWMessage::getProjectIcon({idA});
    case Kind::projectIcon: return TWMessage::projectIcon({idA, "9f86", Bytes{1, 2, 3}});
    case Kind::resolveDevice: return TWMessage::resolveDevice();
    case Kind::deviceResolved: return TWMessage::deviceResolved({device, true, true});
    case Kind::deviceCandidates: return TWMessage::deviceCandidates({{device}, "Pick one."});
    case Kind::selectDevice: return TWMessage::selectDevice({"U1"});
    case Kind::startBuild: return TWMessage::startBuild({idA, "Demo", "Debug", RequestedDeployMode::local, idB});
    case Kind::buildAccepted: return TWMessage::buildAccepted({idB, 2});
    case Kind::buildStatus: return TWMessage::buildStatus(BuildStatusUpdate(status));
    case Kind::buildFinished:
      return TWMessage::buildFinished(
          {.buildID = idB, .phase = BuildPhase::failed, .error = refused, .finishedAt = t1});
    case Kind::cancelBuild: return TWMessage::cancelBuild({idB});
    case Kind::watchBuild: return TWMessage::watchBuild({idB});
    case Kind::error:
      return TWMessage::error(ErrorPayload(ProtocolErrorCode::invalidRequest, "No such scheme.", refused));
    case Kind::listBuilds: return TWMessage::listBuilds();
    case Kind::builds: return TWMessage::builds({{BuildSummary{{.requestID = "r", .createdAt = t1}, {.detail = "d"}}}});
    case Kind::deleteBuildApp: return TWMessage::deleteBuildApp({idB});
    case Kind::setActivityToken: return TWMessage::setActivityToken({idB, "tok"});
    case Kind::ok: return TWMessage::ok();
  }
  // Reached only by a value without a case above. The round-trip test compares kind() with the
  // requested kind before it uses the message.
  return {};
}

}  // namespace

TEST(TWMessageKind, AllCasesAndRawValues) {
  auto all = allCases<Kind>();
  // A new kind changes this count and the one at the end of the round-trip test. It also has to
  // sit between hello and ok, or the front and back checks change too.
  ASSERT_EQ(all.size(), 22u);
  EXPECT_EQ(all.front(), Kind::hello);
  EXPECT_EQ(all.back(), Kind::ok);
  for (auto k : all) EXPECT_EQ(fromRawValue<Kind>(rawValue(k)), k);
  // Raw values match case-sensitively: "hello" is a kind, "Hello" is not.
  EXPECT_EQ(fromRawValue<Kind>("Hello"), std::nullopt);
}

// Every kind through the wire writer and back, and through the state-file writer and back.
TEST(TWEnvelope, EveryKindRoundTrips) {
  // Inserting here exercises the envelope's std::hash together with its equality.
  std::unordered_set<TWEnvelope> seen;
  for (auto kind : allCases<Kind>()) {
    SCOPED_TRACE(std::string(rawValue(kind)));
    TWEnvelope envelope{Uuid::random(), idA, sample(kind)};
    // Fatal on purpose, since the checks below mean nothing for a message of the wrong kind.
    ASSERT_EQ(envelope.message.kind(), kind);
    auto text = envelope.encodedText();
    // Parsing into a generic document checks the keys without relying on the envelope's own
    // decoder, which could hide a matching mistake in the encoder.
    auto document = json::JSONDecoder::parse(text);
    EXPECT_EQ(document["type"], std::string(rawValue(kind)));
    EXPECT_EQ(document["replyTo"], idA.string());
    EXPECT_EQ(TWEnvelope::decode(envelope.encoded()), envelope);
    auto stored = lark::makeStorageEncoder().encode(envelope);
    EXPECT_EQ(lark::makeStorageDecoder().decode<TWEnvelope>(stored), envelope);
    seen.insert(envelope);
  }
  // The random ids already make the envelopes distinct, so this count does not show that the
  // payloads differ.
  EXPECT_EQ(seen.size(), 22u);
}

TEST(TWEnvelope, ExactWireForm) {
  // The exact text fixes several rules: keys come in alphabetical order, UUIDs are upper case, an
  // empty replyTo is left out instead of written as null, a kind without a payload still writes
  // {}, and the slash in "U/1" is not escaped.
  const std::pair<TWEnvelope, std::string> rows[] = {
      {TWEnvelope{idA, std::nullopt, TWMessage::listProjects()},
       R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","payload":{},"type":"listProjects"})"},
      {TWEnvelope{idA, idB, TWMessage::selectDevice({"U/1"})},
       R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","payload":{"udid":"U/1"},"replyTo":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","type":"selectDevice"})"},
      {TWEnvelope{idB, idA, TWMessage::ok()},
       R"({"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","payload":{},"replyTo":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","type":"ok"})"},
  };
  for (const auto& [envelope, wire] : rows) {
    EXPECT_EQ(envelope.encodedText(), wire);
    EXPECT_EQ(TWEnvelope::decode(wire), envelope);
  }
}

TEST(TWEnvelope, AcceptedVariants) {
  // Lower case, yet the rows expect idA, so UUID parsing must ignore case.
  const std::string id = R"("id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f")";
  struct Row {
    std::string input;
    TWEnvelope expected;
  };
  // For kinds that carry no payload, the key may be missing, null or even the number 5. A null
  // replyTo counts as absent, and unknown keys are ignored both beside the payload and inside it.
  const std::vector<Row> rows = {
      {"{" + id + R"(,"type":"listBuilds"})", {idA, std::nullopt, TWMessage::listBuilds()}},
      {"{" + id + R"(,"type":"listBuilds","payload":null})", {idA, std::nullopt, TWMessage::listBuilds()}},
      {"{" + id + R"(,"type":"ok","payload":5,"replyTo":null})", {idA, std::nullopt, TWMessage::ok()}},
      {"{" + id + R"(,"type":"resolveDevice","payload":{"x":1},"extra":[1]})",
       {idA, std::nullopt, TWMessage::resolveDevice()}},
      {"{" + id +
           R"(,"type":"watchBuild","payload":{"buildID":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","x":0},"future":true})",
       {idA, std::nullopt, TWMessage::watchBuild({idB})}},
  };
  for (const auto& r : rows) EXPECT_EQ(TWEnvelope::decode(r.input), r.expected) << r.input;
}

// Every failure is a TWDecodingError; the id and replyTo travel with it whenever they can be read.
TEST(TWEnvelope, DecodingFailures) {
  using DK = TWDecodingError::Kind;
  const std::string a = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
  const std::string b = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  struct Row {
    std::string name;
    std::string input;
    DK kind;
    // Empty means the error must carry no id, so a row also fails if one is reported unexpectedly.
    std::optional<Uuid> id;
    std::optional<Uuid> replyTo;
    std::string description;  // exact for unknownType, a prefix for malformed
  };
  // The rows also fix which problem wins. A bad id or replyTo is reported as malformed even when
  // the type is unknown, while an unknown type wins over a missing payload. Failing on one field
  // does not discard the other: with no id, type "ping" and a valid replyTo, the error is
  // malformed but still carries idB.
  const Row rows[] = {
      {"empty bytes", "", DK::malformed, {}, {}, "Malformed message: "},
      {"not JSON", "hello", DK::malformed, {}, {}, "Malformed message: "},
      {"an array", "[]", DK::malformed, {}, {}, "Malformed message: "},
      {"type in capitals",
       R"({"id":")" + a + R"(","type":"Hello","payload":{}})",
       DK::unknownType,
       idA,
       {},
       "Unknown message type \u201CHello\u201D."},
      {"unknown type without payload", R"({"id":")" + a + R"(","replyTo":")" + b + R"(","type":"ping"})",
       DK::unknownType, idA, idB, "Unknown message type \u201Cping\u201D."},
      {"no id, unknown type",
       R"({"type":"ping","replyTo":")" + b + R"("})",
       DK::malformed,
       {},
       idB,
       "Malformed message: "},
      {"id not a UUID", R"({"id":"E621","type":"listProjects"})", DK::malformed, {}, {}, "Malformed message: "},
      {"id null", R"({"id":null,"type":"listProjects"})", DK::malformed, {}, {}, "Malformed message: "},
      {"bad replyTo before unknown type",
       R"({"id":")" + a + R"(","replyTo":"x","type":"ping"})",
       DK::malformed,
       idA,
       {},
       "Malformed message: "},
      {"type missing", R"({"id":")" + a + R"("})", DK::malformed, idA, {}, "Malformed message: "},
      {"type not a string", R"({"id":")" + a + R"(","type":3})", DK::malformed, idA, {}, "Malformed message: "},
      {"payload missing", R"({"id":")" + a + R"(","replyTo":")" + b + R"(","type":"hello"})", DK::malformed, idA, idB,
       "Malformed message: "},
      {"payload null",
       R"({"id":")" + a + R"(","type":"selectDevice","payload":null})",
       DK::malformed,
       idA,
       {},
       "Malformed message: "},
      {"payload of the wrong shape",
       R"({"id":")" + a + R"(","type":"selectDevice","payload":{"udid":7}})",
       DK::malformed,
       idA,
       {},
       "Malformed message: "},
      {"date in neither form",
       R"({"id":")" + a + R"(","type":"projects","payload":{"projects":[],"updatedAt":"soon"}})",
       DK::malformed,
       idA,
       {},
       "Malformed message: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A plain try block, because the fields of the caught error are examined. An exception of
    // another type is not caught here and fails the test.
    try {
      TWEnvelope::decode(r.input);
      // Without this, input that decodes successfully would pass unnoticed. It is non-fatal, so
      // the remaining rows still run.
      ADD_FAILURE() << "decoded";
    } catch (const TWDecodingError& e) {
      EXPECT_EQ(e.kind(), r.kind);
      EXPECT_EQ(e.id(), r.id);
      EXPECT_EQ(e.replyTo(), r.replyTo);
      if (r.kind == DK::unknownType)
        EXPECT_EQ(e.description(), r.description);
      else
        EXPECT_TRUE(e.description().starts_with(r.description)) << e.description();
      EXPECT_EQ(std::string(e.what()), e.description());
    }
  }
}

// The table above checks only the prefix of malformed descriptions. This shows that the reason
// from a nested field, here the date "soon" inside the payload, reaches the outer error's text.
TEST(TWEnvelope, MalformedTextNamesTheFailure) {
  try {
    TWEnvelope::decode(
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","type":"projects","payload":{"projects":[],"updatedAt":"soon"}})");
    FAIL();
  } catch (const TWDecodingError& e) {
    EXPECT_NE(e.description().find("Invalid ISO 8601 date: soon"), std::string::npos) << e.description();
  }
}

TEST(TWEnvelope, EqualityAndEncodingFailures) {
  TWEnvelope a{idA, std::nullopt, TWMessage::listBuilds()};
  TWEnvelope b{idB, std::nullopt, TWMessage::listBuilds()};
  EXPECT_NE(a, b);
  EXPECT_EQ(a.message, b.message);
  // Equal messages must hash alike, and the envelope's id plays no part in either.
  EXPECT_EQ(std::hash<TWMessage>{}(a.message), std::hash<TWMessage>{}(b.message));
  // Same payload, different kinds.
  EXPECT_NE(TWMessage::cancelBuild({idA}), TWMessage::watchBuild({idA}));
  // Only replyTo differs, so it must take part in envelope equality.
  EXPECT_NE((TWEnvelope{idA, idB, TWMessage::ok()}), (TWEnvelope{idA, std::nullopt, TWMessage::ok()}));

  // JSON has no number for infinity. Building the status and the envelope succeeds, and the error
  // appears only when encoding.
  auto status = BuildStatusUpdate(BuildStatus{.buildID = idA, .progress = std::numeric_limits<double>::infinity()});
  TWEnvelope bad{idA, std::nullopt, TWMessage::buildStatus(status)};
  EXPECT_THROW(bad.encoded(), json::EncodingError);
}

TEST(TWMessage, PayloadAccess) {
  auto m = sample(Kind::startBuild);
  EXPECT_EQ(m.payload<Kind::startBuild>().scheme, "Demo");
  // Asking for the wrong kind has two outcomes: payloadIf returns null, while payload throws.
  EXPECT_EQ(m.payloadIf<Kind::hello>(), nullptr);
  EXPECT_THROW((void)m.payload<Kind::hello>(), std::bad_variant_access);
  // The generic lambda is instantiated for every alternative of the variant, so each one needs a
  // kind member that rawValue accepts.
  auto kindName = std::visit([](const auto& c) { return std::string(rawValue(c.kind)); }, m.value());
  EXPECT_EQ(kindName, "startBuild");
}

#include <gtest/gtest.h>

#include "TidewellKit/Models/BuildArtifactRecord.hpp"
#include "TidewellKit/Models/CKSchema.hpp"
#include "TidewellKit/Models/PeerRecord.hpp"
#include "TidewellKit/Relay/RelayIdentity.hpp"

using namespace tw;
using platform::CloudRecord;

namespace {
PeerRecord samplePeer() { return PeerRecord(RelayIdentity().publicKeys(), CKSchema::PeerKind::mac, "Studio Mac"); }

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

TEST(CKSchema, RecordIDsLiveInTheZone) {
  auto id = CKSchema::peerRecordID("abc");
  EXPECT_EQ(id.recordName, "peer-abc");
  EXPECT_EQ(id.zoneID.zoneName, "Tidewell");
  EXPECT_EQ(id.zoneID.ownerName, platform::currentUserOwnerName);
  EXPECT_EQ(CKSchema::zoneID(), CKSchema::zoneID());
  EXPECT_EQ(CKSchema::artifactRecordID("R", CKSchema::ArtifactKind::ipa).recordName, "artifact-R-ipa");
  EXPECT_EQ(CKSchema::hiddenMacRecordID("H").recordName, "hidden-H");
  EXPECT_EQ(CKSchema::peerKind("Mac"), std::nullopt);
  EXPECT_EQ(CKSchema::artifactKind("manifest"), std::nullopt);
}

TEST(PeerRecord, RoundTripsThroughACloudRecord) {
  auto peer = samplePeer();
  auto record = peer.makeRecord();
  EXPECT_EQ(record.recordType, "Peer");
  EXPECT_EQ(record.recordID.recordName, "peer-" + peer.keys.id());
  EXPECT_EQ(*record.text("kind"), "mac");
  EXPECT_EQ(*record.bytes("signingKey"), peer.keys.signing);
  EXPECT_EQ(PeerRecord::from(record), peer);
  EXPECT_EQ(std::hash<PeerRecord>{}(*PeerRecord::from(record)), std::hash<PeerRecord>{}(peer));
}

TEST(PeerRecord, RefusesEveryUnsoundRecord) {
  auto peer = samplePeer();
  auto base = peer.makeRecord();
  struct Case {
    const char* name;
    std::function<void(CloudRecord&)> damage;
  } cases[] = {
      {"lower-case type", [](CloudRecord& r) { r.recordType = "peer"; }},
      {"kind with a capital", [](CloudRecord& r) { r.set("kind", std::string("Mac")); }},
      {"kind missing", [](CloudRecord& r) { r.remove("kind"); }},
      {"31-byte signing key", [](CloudRecord& r) { r.set("signingKey", std::vector<std::uint8_t>(31)); }},
      {"33-byte agreement key", [](CloudRecord& r) { r.set("agreementKey", std::vector<std::uint8_t>(33)); }},
      {"agreement key as text", [](CloudRecord& r) { r.set("agreementKey", std::string("key")); }},
      {"upper-case digest in the name",
       [&](CloudRecord& r) { r.recordID.recordName = "peer-" + upper(peer.keys.id()); }},
      {"filed under another peer", [](CloudRecord& r) { r.recordID = CKSchema::peerRecordID(RelayIdentity().id()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = base;
    c.damage(record);
    EXPECT_EQ(PeerRecord::from(record), std::nullopt);
  }
}

TEST(PeerRecord, MissingOrOddNameReadsAsEmpty) {
  auto record = samplePeer().makeRecord();
  record.remove("name");
  EXPECT_EQ(PeerRecord::from(record)->name, "");
  record.set("name", std::int64_t{5});
  EXPECT_EQ(PeerRecord::from(record)->name, "");
}

TEST(BuildArtifactRecord, MakeAndRead) {
  BuildArtifactRecord artifact("REQ-1", CKSchema::ArtifactKind::ipa, "HOST");
  auto record = artifact.makeRecord("/tmp/app.ipa");
  EXPECT_EQ(record.recordType, "BuildArtifact");
  EXPECT_EQ(record.recordID.recordName, "artifact-REQ-1-ipa");
  EXPECT_EQ(*record.text("requestID"), "REQ-1");
  EXPECT_EQ(*record.text("kind"), "ipa");
  EXPECT_EQ(*record.text("hostID"), "HOST");
  EXPECT_EQ(record.asset("file")->fileURL, "/tmp/app.ipa");
  EXPECT_EQ(BuildArtifactRecord::from(record), artifact);

  auto noHost = record;
  noHost.remove("hostID");
  EXPECT_EQ(BuildArtifactRecord::from(noHost)->hostID, "");
  auto otherName = record;
  otherName.recordID.recordName = "whatever";
  EXPECT_EQ(BuildArtifactRecord::from(otherName), artifact);
  auto manifest = record;
  manifest.set("kind", std::string("manifest"));
  EXPECT_EQ(BuildArtifactRecord::from(manifest), std::nullopt);
  auto noRequest = record;
  noRequest.remove("requestID");
  EXPECT_EQ(BuildArtifactRecord::from(noRequest), std::nullopt);
}

TEST(HiddenMac, IdOnlyWhenNameAndFieldAgree) {
  auto record = CKSchema::makeHiddenMacRecord("mac-1");
  EXPECT_EQ(record.recordType, "HiddenMac");
  EXPECT_EQ(CKSchema::hiddenMacID(record), "mac-1");
  auto other = record;
  other.set("hostID", std::string("mac-2"));
  EXPECT_EQ(CKSchema::hiddenMacID(other), std::nullopt);
  auto number = record;
  number.set("hostID", std::int64_t{1});
  EXPECT_EQ(CKSchema::hiddenMacID(number), std::nullopt);
  auto type = record;
  type.recordType = "Peer";
  EXPECT_EQ(CKSchema::hiddenMacID(type), std::nullopt);
}

TEST(CloudRecord, FieldsKeepTheirTypes) {
  CloudRecord r("T", {.recordName = "n", .zoneID = CKSchema::zoneID()});
  r.set("t", std::string("x"));
  r.set("i", std::int64_t{3});
  r.set("d", 2.5);
  r.set("b", std::vector<std::uint8_t>{1});
  r.set("a", platform::CloudAsset{"/f"});
  r.set("when", platform::CloudDate{});
  EXPECT_EQ(*r.integer("i"), 3);
  EXPECT_EQ(r.text("i"), nullptr);
  EXPECT_EQ(*r.real("d"), 2.5);
  EXPECT_EQ(platform::typeOf(*r.value("when")), platform::CloudValueType::date);
  for (auto t : {platform::CloudValueType::text, platform::CloudValueType::integer, platform::CloudValueType::real,
                 platform::CloudValueType::date, platform::CloudValueType::bytes, platform::CloudValueType::asset})
    EXPECT_EQ(platform::valueTypeNamed(platform::typeName(t)), t);
}

#include "TidewellKit/Models/PeerRecord.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "TidewellKit/Models/CKSchema.hpp"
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

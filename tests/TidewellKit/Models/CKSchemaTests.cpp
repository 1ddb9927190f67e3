#include "TidewellKit/Models/CKSchema.hpp"

#include <gtest/gtest.h>

using namespace tw;
using platform::CloudRecord;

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

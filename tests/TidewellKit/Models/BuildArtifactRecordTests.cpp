/*
 * Checks that a BuildArtifactRecord survives the trip into a CloudKit-style record and back, and
 * which missing or odd fields the reader tolerates.
 */
#include "TidewellKit/Models/BuildArtifactRecord.hpp"

#include <gtest/gtest.h>

#include "TidewellKit/Models/CKSchema.hpp"

using namespace tw;

TEST(BuildArtifactRecord, MakeAndRead) {
  BuildArtifactRecord artifact("REQ-1", CKSchema::ArtifactKind::ipa, "HOST");
  auto record = artifact.makeRecord("/tmp/app.ipa");
  EXPECT_EQ(record.recordType, "BuildArtifact");
  // The name is built from the request and the kind, so each pair has its own fixed record name.
  EXPECT_EQ(record.recordID.recordName, "artifact-REQ-1-ipa");
  EXPECT_EQ(*record.text("requestID"), "REQ-1");
  EXPECT_EQ(*record.text("kind"), "ipa");
  EXPECT_EQ(*record.text("hostID"), "HOST");
  EXPECT_EQ(record.asset("file")->fileURL, "/tmp/app.ipa");
  EXPECT_EQ(BuildArtifactRecord::from(record), artifact);

  auto noHost = record;
  noHost.remove("hostID");
  // A missing host is tolerated and read as empty text.
  EXPECT_EQ(BuildArtifactRecord::from(noHost)->hostID, "");
  auto otherName = record;
  // Reading relies on the fields alone, not the record name.
  otherName.recordID.recordName = "whatever";
  EXPECT_EQ(BuildArtifactRecord::from(otherName), artifact);
  auto manifest = record;
  // An unaccepted kind, like a missing request, gives nullopt.
  manifest.set("kind", std::string("manifest"));
  EXPECT_EQ(BuildArtifactRecord::from(manifest), std::nullopt);
  auto noRequest = record;
  noRequest.remove("requestID");
  EXPECT_EQ(BuildArtifactRecord::from(noRequest), std::nullopt);
}

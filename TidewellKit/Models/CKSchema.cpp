/*
 * Builds the record IDs for peers, artifacts and hidden Macs and converts kinds to and from their
 * stored text. Each record name is a fixed prefix plus an id, placed in the shared zone by inZone,
 * so equal input gives an equal record ID. The hidden-Mac functions form a pair: hiddenMacID reads
 * back what makeHiddenMacRecord writes.
 */
#include "TidewellKit/Models/CKSchema.hpp"

namespace tw::CKSchema {

namespace {
platform::CloudRecordID inZone(std::string name) { return {.recordName = std::move(name), .zoneID = zoneID()}; }
}  // namespace

// Every kind but mac gives "device", so a third kind needs its own case here and in peerKind.
std::string_view rawValue(PeerKind kind) { return kind == PeerKind::mac ? "mac" : "device"; }

std::optional<PeerKind> peerKind(std::string_view raw) {
  if (raw == "mac") return PeerKind::mac;
  if (raw == "device") return PeerKind::device;
  return std::nullopt;
}

std::string_view rawValue(ArtifactKind) { return "ipa"; }

std::optional<ArtifactKind> artifactKind(std::string_view raw) {
  if (raw == "ipa") return ArtifactKind::ipa;
  return std::nullopt;
}

platform::CloudRecordID peerRecordID(const std::string& id) { return inZone("peer-" + id); }

platform::CloudRecordID artifactRecordID(const std::string& requestID, ArtifactKind kind) {
  // Request "R1" gives "artifact-R1-ipa", one name per request and kind.
  return inZone("artifact-" + requestID + "-" + std::string(rawValue(kind)));
}

platform::CloudRecordID hiddenMacRecordID(const std::string& hostID) { return inZone("hidden-" + hostID); }

platform::CloudRecord makeHiddenMacRecord(const std::string& hostID) {
  platform::CloudRecord record(std::string(RecordType::hiddenMac), hiddenMacRecordID(hostID));
  record.set(std::string(HiddenMacField::hostID), hostID);
  return record;
}

std::optional<std::string> hiddenMacID(const platform::CloudRecord& record) {
  if (record.recordType != RecordType::hiddenMac) return std::nullopt;
  const auto* hostID = record.text(std::string(HiddenMacField::hostID));
  if (!hostID) return std::nullopt;
  // The field has to agree with the name: "B" in a record named "hidden-A" gives no id.
  if (record.recordID.recordName != "hidden-" + *hostID) return std::nullopt;
  return *hostID;
}

}  // namespace tw::CKSchema

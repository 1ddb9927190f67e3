/*
 * Translates build artifact records to and from cloud records and hashes them. Both directions
 * share the field names in CKSchema, but the file goes one way: makeRecord attaches it, and from
 * does not read it back.
 */
#include "TidewellKit/Models/BuildArtifactRecord.hpp"

#include "TidewellKit/Support/Hash.hpp"

namespace tw {

namespace F = CKSchema::BuildArtifactField;

// A wrong record type, a missing request ID or a missing or unrecognised kind gives nothing. A
// missing host ID is tolerated and becomes an empty string.
std::optional<BuildArtifactRecord> BuildArtifactRecord::from(const platform::CloudRecord& record) {
  if (record.recordType != CKSchema::RecordType::buildArtifact) return std::nullopt;
  const auto* requestID = record.text(std::string(F::requestID));
  if (!requestID) return std::nullopt;
  const auto* kindText = record.text(std::string(F::kind));
  if (!kindText) return std::nullopt;
  auto kind = CKSchema::artifactKind(*kindText);
  if (!kind) return std::nullopt;
  const auto* hostID = record.text(std::string(F::hostID));
  return BuildArtifactRecord(*requestID, *kind, hostID ? *hostID : std::string());
}

platform::CloudRecord BuildArtifactRecord::makeRecord(const std::filesystem::path& fileURL) const {
  platform::CloudRecord record(std::string(CKSchema::RecordType::buildArtifact), recordID());
  record.set(std::string(F::requestID), requestID);
  record.set(std::string(F::kind), std::string(CKSchema::rawValue(kind)));
  record.set(std::string(F::hostID), hostID);
  record.set(std::string(F::file), platform::CloudAsset{fileURL});
  return record;
}

}  // namespace tw

// Records that compare equal must hash equal, so a field may be added here only if the comparison
// also looks at it.
std::size_t std::hash<tw::BuildArtifactRecord>::operator()(const tw::BuildArtifactRecord& r) const noexcept {
  return tw::hashFields(r.requestID, std::string(tw::CKSchema::rawValue(r.kind)), r.hostID);
}

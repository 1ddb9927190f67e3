/*
 * Converts between a peer's keys, kind and name and the cloud record that stores them. Reading is
 * a chain of checks that ends with nullopt at the first mismatch, so a returned value has a known
 * kind and usable keys.
 */
#include "TidewellKit/Models/PeerRecord.hpp"

#include "TidewellKit/Support/Hash.hpp"

namespace tw {

namespace F = CKSchema::PeerField;

std::optional<PeerRecord> PeerRecord::from(const platform::CloudRecord& record) {
  if (record.recordType != CKSchema::RecordType::peer) return std::nullopt;
  const auto* kindText = record.text(std::string(F::kind));
  if (!kindText) return std::nullopt;
  auto kind = CKSchema::peerKind(*kindText);
  if (!kind) return std::nullopt;
  const auto* signing = record.bytes(std::string(F::signingKey));
  if (!signing) return std::nullopt;
  const auto* agreement = record.bytes(std::string(F::agreementKey));
  if (!agreement) return std::nullopt;
  if (!PeerKeys::areUsable(*signing, *agreement)) return std::nullopt;
  std::optional<PeerKeys> keys = PeerKeys{.signing = *signing, .agreement = *agreement};
  // The id is computed afresh from the key just read, so a name that belongs to another signing
  // key is refused.
  if (record.recordID.recordName != "peer-" + keys->id()) return std::nullopt;
  const auto* name = record.text(std::string(F::name));
  return PeerRecord(std::move(*keys), *kind, name ? *name : std::string());
}

// The keys are written as they are, without the check that from() makes when it reads them back.
platform::CloudRecord PeerRecord::makeRecord() const {
  platform::CloudRecord record(std::string(CKSchema::RecordType::peer), recordID());
  record.set(std::string(F::kind), std::string(CKSchema::rawValue(kind)));
  record.set(std::string(F::name), name);
  record.set(std::string(F::signingKey), keys.signing);
  record.set(std::string(F::agreementKey), keys.agreement);
  return record;
}

}  // namespace tw

std::size_t std::hash<tw::PeerRecord>::operator()(const tw::PeerRecord& r) const noexcept {
  // Takes in the same values that equality compares, so equal records hash alike.
  return tw::hashFields(r.keys.signing, r.keys.agreement, std::string(tw::CKSchema::rawValue(r.kind)), r.name);
}

#pragma once
#include <optional>
#include <string>

#include "Platform/CloudRecord.hpp"
#include "TidewellKit/Models/CKSchema.hpp"
#include "TidewellKit/Models/PeerKeys.hpp"

namespace tw {

// The public keys of a Mac or a device, filed under "peer-" + its peer id.
struct PeerRecord {
  PeerKeys keys;
  CKSchema::PeerKind kind = CKSchema::PeerKind::device;
  std::string name;

  PeerRecord() = default;
  PeerRecord(PeerKeys keys, CKSchema::PeerKind kind, std::string name)
      : keys(std::move(keys)), kind(kind), name(std::move(name)) {}
  // Refuses a record of another type, an unknown kind, keys that are missing, of the wrong type or
  // not valid 32-byte keys, and a record filed under any name but "peer-" + its own signing key's
  // id (so one peer cannot stand in for another). A missing or non-text "name" reads as empty.
  static std::optional<PeerRecord> from(const platform::CloudRecord& record);

  platform::CloudRecordID recordID() const { return CKSchema::peerRecordID(keys.id()); }
  platform::CloudRecord makeRecord() const;

  bool operator==(const PeerRecord&) const = default;
};

}  // namespace tw

template <>
struct std::hash<tw::PeerRecord> {
  std::size_t operator()(const tw::PeerRecord& r) const noexcept;
};

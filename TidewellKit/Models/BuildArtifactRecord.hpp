#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/CloudRecord.hpp"
#include "TidewellKit/Models/CKSchema.hpp"

namespace tw {

// The uploaded .ipa of an over-the-air build, as a plain value.
struct BuildArtifactRecord {
  std::string requestID;
  CKSchema::ArtifactKind kind = CKSchema::ArtifactKind::ipa;
  std::string hostID;

  BuildArtifactRecord() = default;
  BuildArtifactRecord(std::string requestID, CKSchema::ArtifactKind kind, std::string hostID)
      : requestID(std::move(requestID)), kind(kind), hostID(std::move(hostID)) {}
  // Type "BuildArtifact", a text "requestID", a known text "kind"; a missing or non-text "hostID"
  // reads as empty. The record name and the asset are not examined.
  static std::optional<BuildArtifactRecord> from(const platform::CloudRecord& record);

  platform::CloudRecordID recordID() const { return CKSchema::artifactRecordID(requestID, kind); }
  platform::CloudRecord makeRecord(const std::filesystem::path& fileURL) const;

  bool operator==(const BuildArtifactRecord&) const = default;
};

}  // namespace tw

template <>
struct std::hash<tw::BuildArtifactRecord> {
  std::size_t operator()(const tw::BuildArtifactRecord& r) const noexcept;
};

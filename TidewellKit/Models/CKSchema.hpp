#pragma once
// The CloudKit zone, record types, field names and record names that the Mac and the devices share.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/CloudRecord.hpp"

namespace tw::CKSchema {

inline constexpr std::string_view zoneName = "Tidewell";
// A fresh, equal zone ID on every use, owned by the current user.
inline platform::CloudZoneID zoneID() { return {.zoneName = std::string(zoneName)}; }

namespace RecordType {
inline constexpr std::string_view buildArtifact = "BuildArtifact";
inline constexpr std::string_view peer = "Peer";
inline constexpr std::string_view hiddenMac = "HiddenMac";
}  // namespace RecordType

namespace PeerField {
inline constexpr std::string_view kind = "kind";
inline constexpr std::string_view name = "name";
inline constexpr std::string_view signingKey = "signingKey";
inline constexpr std::string_view agreementKey = "agreementKey";
inline constexpr std::array<std::string_view, 4> all{kind, name, signingKey, agreementKey};
}  // namespace PeerField

namespace BuildArtifactField {
inline constexpr std::string_view requestID = "requestID";
inline constexpr std::string_view file = "file";
inline constexpr std::string_view kind = "kind";
inline constexpr std::string_view hostID = "hostID";
}  // namespace BuildArtifactField

namespace HiddenMacField {
inline constexpr std::string_view hostID = "hostID";
inline constexpr std::array<std::string_view, 1> all{hostID};
}  // namespace HiddenMacField

enum class PeerKind { mac, device };
inline constexpr std::array<PeerKind, 2> allPeerKinds{PeerKind::mac, PeerKind::device};
std::string_view rawValue(PeerKind kind);
// Only the exact, case-sensitive raw values.
std::optional<PeerKind> peerKind(std::string_view raw);

enum class ArtifactKind { ipa };
inline constexpr std::array<ArtifactKind, 1> allArtifactKinds{ArtifactKind::ipa};
std::string_view rawValue(ArtifactKind kind);
std::optional<ArtifactKind> artifactKind(std::string_view raw);

platform::CloudRecordID peerRecordID(const std::string& id);
platform::CloudRecordID artifactRecordID(const std::string& requestID, ArtifactKind kind);
platform::CloudRecordID hiddenMacRecordID(const std::string& hostID);

platform::CloudRecord makeHiddenMacRecord(const std::string& hostID);
// The hidden Mac's id: the record must be a HiddenMac whose text "hostID" matches its own name.
std::optional<std::string> hiddenMacID(const platform::CloudRecord& record);

}  // namespace tw::CKSchema

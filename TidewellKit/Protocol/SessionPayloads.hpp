/*
 * Defines the messages of a session's opening: the greeting and its answer, the project catalog
 * with its icons, and the choice of a target device. The types are plain values without checks of
 * their own. Each has a Record that ties wire keys to members, and a hash made at the end. A new
 * member must be added to its Record too, or it is neither written nor read.
 */
#pragma once
// Payloads with which a device opens its conversation and learns what it can build.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TidewellKit/Models/DeviceInfo.hpp"
#include "TidewellKit/Models/ProjectInfo.hpp"
#include "TidewellKit/Models/TWJSON.hpp"
#include "TidewellKit/Support/Hash.hpp"
#include "TidewellKit/Support/Json.hpp"
#include "TidewellKit/Support/Types.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace tw {

// "hello": the device's greeting, the first request of every session.
struct Hello {
  std::string installationID;
  std::string model;
  std::string osVersion;
  std::string appVersion;
  // Starts as this side's own version, so a sender need not set it.
  std::int64_t protocolVersion = Tidewell::protocolVersion;
  // Optional, so a device without a name or a notification token can still greet.
  std::optional<std::string> deviceName;
  std::optional<std::string> notificationToken;

  bool operator==(const Hello&) const = default;
};

// "helloAck": the Mac's answer to a valid hello.
struct HelloAck {
  std::string hostID;  // the Mac's relay id
  std::string hostName;
  std::string serverVersion;
  // The answering side's version, again preset to the constant; nothing in this type compares it
  // with the one in the hello.
  std::int64_t protocolVersion = Tidewell::protocolVersion;
  std::optional<DeviceInfo> device;  // the target device already chosen for this installation

  bool operator==(const HelloAck&) const = default;
};

// "projects": the Mac's project catalog.
struct ProjectList {
  std::vector<ProjectInfo> projects;
  // Belongs to the list as a whole, not to a single project.
  Date updatedAt;

  bool operator==(const ProjectList&) const = default;
};

// "getProjectIcon"
struct ProjectIconRequest {
  Uuid projectID;

  bool operator==(const ProjectIconRequest&) const = default;
};

// "projectIcon"
struct ProjectIcon {
  Uuid projectID;
  // Not computed from png here; whoever makes the value fills in both.
  std::string iconHash;
  Bytes png;  // Base64 on the wire

  bool operator==(const ProjectIcon&) const = default;
};

// "deviceResolved": the device the Mac will build for.
struct DeviceResolved {
  DeviceInfo device;
  // False unless set, so a device chosen by hand needs no extra step.
  bool autoMatched = false;
  // Three states: true, false, or empty when the sender did not say. DeviceCandidates has a member
  // of the same name and type, which lets TWClient::DeviceResolution read either payload with one
  // visitor.
  std::optional<bool> cloudDeployAvailable;

  bool operator==(const DeviceResolved&) const = default;
};

// "deviceCandidates": devices to choose from when none matched by itself.
struct DeviceCandidates {
  // The client accepts this message or deviceResolved as the answer to its resolveDevice request.
  std::vector<DeviceInfo> candidates;
  std::string reason;
  std::optional<bool> cloudDeployAvailable;

  bool operator==(const DeviceCandidates&) const = default;
};

// "selectDevice": the user's choice among the candidates.
struct SelectDevice {
  // Identifies the device by its udid alone; the client expects deviceResolved in reply.
  std::string udid;

  bool operator==(const SelectDevice&) const = default;
};

}  // namespace tw

template <>
struct tw::json::Record<tw::Hello> {
  using T = tw::Hello;
  // Each entry pairs a wire key with a member, so renaming a member leaves the protocol alone,
  // while changing the quoted key breaks peers that use the old one.
  static constexpr auto fields = std::make_tuple(
      field("installationID", &T::installationID), field("model", &T::model), field("osVersion", &T::osVersion),
      field("appVersion", &T::appVersion), field("protocolVersion", &T::protocolVersion),
      field("deviceName", &T::deviceName), field("notificationToken", &T::notificationToken));
};

template <>
struct tw::json::Record<tw::HelloAck> {
  using T = tw::HelloAck;
  static constexpr auto fields = std::make_tuple(
      field("hostID", &T::hostID), field("hostName", &T::hostName), field("serverVersion", &T::serverVersion),
      field("protocolVersion", &T::protocolVersion), field("device", &T::device));
};

template <>
struct tw::json::Record<tw::ProjectList> {
  using T = tw::ProjectList;
  // The date takes its text form from the encoder's settings, which in TWJSON are UTC with
  // milliseconds.
  static constexpr auto fields = std::make_tuple(field("projects", &T::projects), field("updatedAt", &T::updatedAt));
};

template <>
struct tw::json::Record<tw::ProjectIconRequest> {
  using T = tw::ProjectIconRequest;
  static constexpr auto fields = std::make_tuple(field("projectID", &T::projectID));
};

template <>
struct tw::json::Record<tw::ProjectIcon> {
  using T = tw::ProjectIcon;
  static constexpr auto fields =
      std::make_tuple(field("projectID", &T::projectID), field("iconHash", &T::iconHash), field("png", &T::png));
};

template <>
struct tw::json::Record<tw::DeviceResolved> {
  using T = tw::DeviceResolved;
  static constexpr auto fields = std::make_tuple(field("device", &T::device), field("autoMatched", &T::autoMatched),
                                                 field("cloudDeployAvailable", &T::cloudDeployAvailable));
};

template <>
struct tw::json::Record<tw::DeviceCandidates> {
  using T = tw::DeviceCandidates;
  // Keep the cloudDeployAvailable key spelled as in deviceResolved.
  static constexpr auto fields = std::make_tuple(field("candidates", &T::candidates), field("reason", &T::reason),
                                                 field("cloudDeployAvailable", &T::cloudDeployAvailable));
};

template <>
struct tw::json::Record<tw::SelectDevice> {
  using T = tw::SelectDevice;
  static constexpr auto fields = std::make_tuple(field("udid", &T::udid));
};

// Placed after the records, which must be declared before anything instantiates them.
TW_STD_HASH(tw::Hello)
TW_STD_HASH(tw::HelloAck)
TW_STD_HASH(tw::ProjectList)
TW_STD_HASH(tw::ProjectIconRequest)
TW_STD_HASH(tw::ProjectIcon)
TW_STD_HASH(tw::DeviceResolved)
TW_STD_HASH(tw::DeviceCandidates)
TW_STD_HASH(tw::SelectDevice)

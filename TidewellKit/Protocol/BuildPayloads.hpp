/*
 * Defines build messages as plain values and describes how each one travels as JSON. StartBuild
 * has a hand-written codec, while the other payloads have a Record, a table that ties each wire
 * key to a member. ErrorPayload is both a reply and an exception, so a failure can be thrown on
 * one side and sent as it stands. A new member needs its entry in the Record or codec as well, or
 * it never reaches the wire.
 */
#pragma once
// Payloads with which a device starts, follows, cancels and lists builds, and the error reply.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TidewellKit/Models/BuildError.hpp"
#include "TidewellKit/Models/BuildPhase.hpp"
#include "TidewellKit/Models/BuildRequestStatus.hpp"
#include "TidewellKit/Models/BuildRequestSubmission.hpp"
#include "TidewellKit/Models/BuildStatus.hpp"
#include "TidewellKit/Models/LenientStringEnum.hpp"
#include "TidewellKit/Support/Error.hpp"
#include "TidewellKit/Support/Hash.hpp"
#include "TidewellKit/Support/Json.hpp"
#include "TidewellKit/Support/Types.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace tw {

// "startBuild". Its codec is its own: a missing or null "deployMode" reads as auto.
struct StartBuild {
  Uuid projectID;
  std::string scheme;
  std::string configuration;
  RequestedDeployMode deployMode = RequestedDeployMode::automatic;
  std::optional<Uuid> buildID;  // an id the device proposes; buildAccepted carries the one used

  bool operator==(const StartBuild&) const = default;
};

// "buildAccepted"
struct BuildAccepted {
  Uuid buildID;
  // Starts at 0 when the sender sets nothing.
  std::int64_t queuePosition = 0;

  bool operator==(const BuildAccepted&) const = default;
};

// "buildStatus": the seven fields of BuildStatus under the same keys.
struct BuildStatusUpdate {
  Uuid buildID;
  BuildPhase phase = BuildPhase::submitted;
  // Empty means that no progress is known, which differs from 0.
  std::optional<double> progress;
  std::string detail;
  std::optional<std::int64_t> queuePosition;
  std::optional<DeployMode> deployMode;
  Date updatedAt;

  BuildStatusUpdate() = default;
  // Copies field by field, so a field added to BuildStatus must be added here, in status() and in
  // the Record.
  explicit BuildStatusUpdate(const BuildStatus& s)
      : buildID(s.buildID),
        phase(s.phase),
        progress(s.progress),
        detail(s.detail),
        queuePosition(s.queuePosition),
        deployMode(s.deployMode),
        updatedAt(s.updatedAt) {}

  // The values are given by position, so their order must stay that of BuildStatus's members.
  BuildStatus status() const {
    return BuildStatus{buildID, phase, progress, detail, queuePosition, deployMode, updatedAt};
  }

  bool operator==(const BuildStatusUpdate&) const = default;
};

// "cancelBuild", "watchBuild", "deleteBuildApp"
struct BuildReference {
  // One shape serves several messages; the message kind, not this payload, says what to do with
  // the build.
  Uuid buildID;

  bool operator==(const BuildReference&) const = default;
};

// One build request as filed with its last known status; also the record of build-history.json.
struct BuildSummary {
  BuildRequestSubmission submission;
  BuildRequestStatus status;

  bool operator==(const BuildSummary&) const = default;
};

// "builds": newest request first.
struct BuildList {
  std::vector<BuildSummary> builds;

  bool operator==(const BuildList&) const = default;
};

// "setActivityToken"
struct ActivityToken {
  Uuid buildID;
  std::string token;

  bool operator==(const ActivityToken&) const = default;
};

// The order matters: the names in EnumTraits below stand in the same order.
enum class ProtocolErrorCode {
  invalidMessage,
  unsupportedVersion,
  helloRequired,
  invalidRequest,
  deviceNotResolved,
  unknownDevice,
  unknownBuild,
  notFound,
  internalError,
  unknown,
};

template <>
struct EnumTraits<ProtocolErrorCode> {
  // Each name sits at its enumerator's position: notFound is the eighth enumerator and the eighth
  // name, index 7. A code added above needs a name at the same place and a larger array size; a
  // size raised without a name leaves an empty string at the end.
  static constexpr std::array<std::string_view, 10> names{
      "invalidMessage", "unsupportedVersion", "helloRequired", "invalidRequest", "deviceNotResolved",
      "unknownDevice",  "unknownBuild",       "notFound",      "internalError",  "unknown"};
  // Stands in for a code this side does not recognise. ProjectKind, which is strict, declares no
  // such fallback.
  static constexpr ProtocolErrorCode unknownFallback = ProtocolErrorCode::unknown;
};

// "error": the reply to a failed request. Also an error that code may throw; what() is the message.
class ErrorPayload : public Error {
 public:
  ProtocolErrorCode code = ProtocolErrorCode::unknown;
  std::string message;
  std::optional<BuildError> buildError;

  // Lets a value be made first and its members filled in afterwards; what() still gives the right
  // text then.
  ErrorPayload() : Error(std::string()) {}
  // The base is built before the members, so it reads the parameter before message is moved from
  // it.
  ErrorPayload(ProtocolErrorCode code, std::string message, std::optional<BuildError> buildError = std::nullopt)
      : Error(message), code(code), message(std::move(message)), buildError(std::move(buildError)) {}

  // Reads the member and not the base's text, because message is public and may be set after
  // construction. The pointer lasts only until message changes or the object is destroyed.
  const char* what() const noexcept override { return message.c_str(); }

  // Written out to compare the payload's three fields and leave the Error base aside.
  friend bool operator==(const ErrorPayload& a, const ErrorPayload& b) {
    return a.code == b.code && a.message == b.message && a.buildError == b.buildError;
  }
};

}  // namespace tw

// Must be visible wherever a StartBuild is encoded or decoded, since a specialisation has to be
// declared before its first use.
template <>
struct tw::json::Codec<tw::StartBuild> {
  static Json encode(const tw::StartBuild& value, const Context& ctx);
  static tw::StartBuild decode(const Json& j, const Context& ctx, const Path& path);
};

template <>
struct tw::json::Record<tw::BuildAccepted> {
  using T = tw::BuildAccepted;
  static constexpr auto fields =
      std::make_tuple(field("buildID", &T::buildID), field("queuePosition", &T::queuePosition));
};

template <>
struct tw::json::Record<tw::BuildStatusUpdate> {
  using T = tw::BuildStatusUpdate;
  // The keys must remain those of BuildStatus, whose fields this message repeats.
  static constexpr auto fields =
      std::make_tuple(field("buildID", &T::buildID), field("phase", &T::phase), field("progress", &T::progress),
                      field("detail", &T::detail), field("queuePosition", &T::queuePosition),
                      field("deployMode", &T::deployMode), field("updatedAt", &T::updatedAt));
};

template <>
struct tw::json::Record<tw::BuildReference> {
  using T = tw::BuildReference;
  static constexpr auto fields = std::make_tuple(field("buildID", &T::buildID));
};

template <>
struct tw::json::Record<tw::BuildSummary> {
  using T = tw::BuildSummary;
  static constexpr auto fields = std::make_tuple(field("submission", &T::submission), field("status", &T::status));
};

template <>
struct tw::json::Record<tw::BuildList> {
  using T = tw::BuildList;
  static constexpr auto fields = std::make_tuple(field("builds", &T::builds));
};

template <>
struct tw::json::Record<tw::ActivityToken> {
  using T = tw::ActivityToken;
  static constexpr auto fields = std::make_tuple(field("buildID", &T::buildID), field("token", &T::token));
};

template <>
struct tw::json::Record<tw::ErrorPayload> {
  using T = tw::ErrorPayload;
  // Only the payload's own members are listed; the base's text is not sent separately.
  static constexpr auto fields =
      std::make_tuple(field("code", &T::code), field("message", &T::message), field("buildError", &T::buildError));
};

// StartBuild has no Record, so its fields are named here by hand. One left out would only cause
// more collisions, whereas one left out of the codec would be lost on the wire.
template <>
struct tw::Hasher<tw::StartBuild> {
  std::size_t operator()(const tw::StartBuild& v) const noexcept {
    return hashFields(v.projectID, v.scheme, v.configuration, v.deployMode, v.buildID);
  }
};

// Kept below the records and the Hasher, because a specialisation must be declared before anything
// that would instantiate it.
TW_STD_HASH(tw::StartBuild)
TW_STD_HASH(tw::BuildAccepted)
TW_STD_HASH(tw::BuildStatusUpdate)
TW_STD_HASH(tw::BuildReference)
TW_STD_HASH(tw::BuildSummary)
TW_STD_HASH(tw::BuildList)
TW_STD_HASH(tw::ActivityToken)
TW_STD_HASH(tw::ErrorPayload)

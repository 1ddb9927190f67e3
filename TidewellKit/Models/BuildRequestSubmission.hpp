/*
 * Describes a build request as a flat value of text ids, build settings and device details, with a
 * field list for JSON. create makes one from typed input and turns the project's Uuid into text,
 * while a decoded submission does not pass through create. Code that reads projectID therefore has
 * to expect text that is no valid UUID. Equality covers every field, so two copies that differ
 * only in a mark are unequal.
 */
#pragma once
#include <optional>
#include <string>

#include "TidewellKit/Models/BuildPhase.hpp"
#include "TidewellKit/Support/Hash.hpp"
#include "TidewellKit/Support/Json.hpp"
#include "TidewellKit/Support/Types.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace tw {

// One build request as a device filed it, with the two marks that change later.
struct BuildRequestSubmission {
  std::string requestID;  // the build id as upper-case UUID text
  std::string hostID;     // the Mac's relay id; empty without a relay identity
  std::string projectID;  // upper-case UUID text; decoded as it comes, unchecked
  std::string scheme;
  std::string configuration;
  std::string installationID;
  // For this and the next two fields, absent and empty text compare as different.
  std::optional<std::string> deviceModel;
  std::optional<std::string> osVersion;
  std::optional<std::string> deviceName;
  Date createdAt;
  // What the device asked for, not the mode that was used; it has no unknown case, unlike
  // DeployMode.
  RequestedDeployMode requestedDeployMode = RequestedDeployMode::automatic;
  // The caller of create chooses this mark, whereas appDeleted starts false.
  bool cancelRequested = false;
  bool appDeleted = false;

  // A new submission: the project's id as upper-case text, appDeleted false.
  static BuildRequestSubmission create(std::string requestID, std::string hostID, const Uuid& projectID,
                                       std::string scheme, std::string configuration, std::string installationID,
                                       std::optional<std::string> deviceModel, std::optional<std::string> osVersion,
                                       std::optional<std::string> deviceName, Date createdAt,
                                       RequestedDeployMode requestedDeployMode, bool cancelRequested) {
    // Values are matched to fields by position, so this list must follow the declaration order.
    // The first six fields are all plain strings; swapping two of them, say scheme and
    // configuration, would still compile and store the wrong values.
    return BuildRequestSubmission{std::move(requestID),
                                  std::move(hostID),
                                  projectID.string(),
                                  std::move(scheme),
                                  std::move(configuration),
                                  std::move(installationID),
                                  std::move(deviceModel),
                                  std::move(osVersion),
                                  std::move(deviceName),
                                  createdAt,
                                  requestedDeployMode,
                                  cancelRequested,
                                  false};
  }

  bool operator==(const BuildRequestSubmission&) const = default;
};

}  // namespace tw

template <>
struct tw::json::Record<tw::BuildRequestSubmission> {
  using T = tw::BuildRequestSubmission;
  static constexpr auto fields =
      std::make_tuple(field("requestID", &T::requestID), field("hostID", &T::hostID), field("projectID", &T::projectID),
                      field("scheme", &T::scheme), field("configuration", &T::configuration),
                      field("installationID", &T::installationID), field("deviceModel", &T::deviceModel),
                      field("osVersion", &T::osVersion), field("deviceName", &T::deviceName),
                      field("createdAt", &T::createdAt), field("requestedDeployMode", &T::requestedDeployMode),
                      field("cancelRequested", &T::cancelRequested), field("appDeleted", &T::appDeleted));
};

TW_STD_HASH(tw::BuildRequestSubmission)

#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/CloudRecord.hpp"

namespace platform {

// The cloud's error codes, numbered as CloudKit numbers them.
enum class CloudErrorCode : int {
  internalError = 1,
  partialFailure = 2,
  networkUnavailable = 3,
  networkFailure = 4,
  badContainer = 5,
  serviceUnavailable = 6,
  requestRateLimited = 7,
  missingEntitlement = 8,
  notAuthenticated = 9,
  permissionFailure = 10,
  unknownItem = 11,
  invalidArguments = 12,
  resultsTruncated = 13,
  serverRecordChanged = 14,
  serverRejectedRequest = 15,
  assetFileNotFound = 16,
  assetFileModified = 17,
  incompatibleVersion = 18,
  constraintViolation = 19,
  operationCancelled = 20,
  changeTokenExpired = 21,
  batchRequestFailed = 22,
  zoneBusy = 23,
  badDatabase = 24,
  quotaExceeded = 25,
  zoneNotFound = 26,
  limitExceeded = 27,
  userDeletedZone = 28,
  tooManyParticipants = 29,
  alreadyShared = 30,
  referenceViolation = 31,
  managedAccountRestricted = 32,
  participantMayNeedVerification = 33,
  serverResponseLost = 34,
  assetNotAvailable = 35,
  accountTemporarilyUnavailable = 36,
};

// An error the cloud database reports. what() is its localized description. A partial failure
// carries the errors of the single records, in the order of the request, each naming its record.
class CloudError : public std::runtime_error {
 public:
  CloudError(CloudErrorCode code, const std::string& description,
             std::optional<double> retryAfterSeconds = std::nullopt, std::vector<CloudError> partialErrors = {},
             std::optional<CloudRecordID> recordID = std::nullopt);

  CloudErrorCode code() const { return code_; }
  std::string localizedDescription() const { return what(); }
  // How long the cloud asks the caller to wait before trying again, when it says so.
  std::optional<double> retryAfterSeconds() const { return retryAfter_; }
  const std::vector<CloudError>& partialErrors() const { return partialErrors_; }
  // The record a per-record error is about.
  const std::optional<CloudRecordID>& recordID() const { return recordID_; }

 private:
  CloudErrorCode code_;
  std::optional<double> retryAfter_;
  std::vector<CloudError> partialErrors_;
  std::optional<CloudRecordID> recordID_;
};

}  // namespace platform

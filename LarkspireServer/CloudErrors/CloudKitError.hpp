#pragma once
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CloudError.hpp"
#include "TidewellKit/Models/BuildError.hpp"
#include "TidewellKit/Support/Error.hpp"

namespace lark {

// An error of the cloud database, as the iCloud delivery reports it. what() is its localized
// description. A partial failure carries the errors of the single records.
class CloudKitError : public tw::Error {
 public:
  // CloudKit's codes, numbered as CloudKit numbers them.
  using Code = platform::CloudErrorCode;

  CloudKitError(Code code, std::string description, std::optional<double> retryAfterSeconds = std::nullopt,
                std::vector<CloudKitError> partialErrors = {},
                std::optional<platform::CloudRecordID> recordID = std::nullopt);
  // The same error as the cloud database reported it.
  explicit CloudKitError(const platform::CloudError& error);

  Code code() const { return code_; }
  const std::string& localizedDescription() const { return message(); }
  std::optional<double> retryAfterSeconds() const { return retryAfter_; }
  // The per-record errors of a partial failure, in the order the operation reported them.
  const std::vector<CloudKitError>& partialErrors() const { return partialErrors_; }
  // The record a per-record error is about.
  const std::optional<platform::CloudRecordID>& recordID() const { return recordID_; }

  // The error that decides what a failure means: the first per-record error of a partial failure
  // that has one, else this error.
  const CloudKitError& decisive() const;

 private:
  Code code_;
  std::optional<double> retryAfter_;
  std::vector<CloudKitError> partialErrors_;
  std::optional<platform::CloudRecordID> recordID_;
};

// What the user is told when an iCloud operation fails during `phase`. A BuildError comes back
// unchanged; `appSize` (bytes) names the app's size in the texts about storage and size limits.
tw::BuildError cloudKitUserFacingError(const std::exception_ptr& error, tw::BuildPhase phase,
                                       std::optional<std::int64_t> appSize);

}  // namespace lark

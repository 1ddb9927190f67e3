/*
 * Builds the exception: the description goes to std::runtime_error, which keeps it for what(), and
 * the partial errors and record ID are moved in.
 */
#include "Platform/CloudError.hpp"

namespace platform {

CloudError::CloudError(CloudErrorCode code, const std::string& description, std::optional<double> retryAfterSeconds,
                       std::vector<CloudError> partialErrors, std::optional<CloudRecordID> recordID)
    : std::runtime_error(description),
      code_(code),
      retryAfter_(retryAfterSeconds),
      partialErrors_(std::move(partialErrors)),
      recordID_(std::move(recordID)) {}

}  // namespace platform

/*
 * Builds the updater's exceptions, one factory per failure kind. Each factory hands the private
 * constructor the kind, the bare payload and a finished sentence; the sentence becomes the base
 * class's message, while the payload stays readable through detail().
 */
#include "LarkspireServer/Update/UpdateError.hpp"

namespace lark {

UpdateError::UpdateError(Kind kind, std::string detail, std::string description)
    : Error(std::move(description)), kind_(kind), detail_(std::move(detail)) {}

UpdateError UpdateError::invalidManifest(const std::string& detail) {
  return UpdateError(Kind::invalidManifest, detail, "The update information is invalid: " + detail);
}

UpdateError UpdateError::server(int httpStatus) {
  auto status = std::to_string(httpStatus);
  return UpdateError(Kind::server, status, "The update server answered with HTTP " + status + ".");
}

// The payload is the whole message here, without a prefix, so callers pass a complete sentence.
UpdateError UpdateError::notInstallable(const std::string& detail) {
  return UpdateError(Kind::notInstallable, detail, detail);
}

UpdateError UpdateError::verificationFailed(const std::string& detail) {
  return UpdateError(Kind::verificationFailed, detail, "The downloaded update was rejected: " + detail);
}

UpdateError UpdateError::installFailed(const std::string& detail) {
  return UpdateError(Kind::installFailed, detail, "The update could not be installed: " + detail);
}

}  // namespace lark

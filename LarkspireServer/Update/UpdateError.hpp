#pragma once
#include <string>

#include "TidewellKit/Support/Error.hpp"

namespace lark {

// The updater's own failures. what() is the text that logs and dialogs show: the case's prefix
// followed by its payload.
class UpdateError : public tw::Error {
 public:
  enum class Kind { invalidManifest, server, notInstallable, verificationFailed, installFailed };

  static UpdateError invalidManifest(const std::string& detail);
  static UpdateError server(int httpStatus);
  static UpdateError notInstallable(const std::string& detail);
  static UpdateError verificationFailed(const std::string& detail);
  static UpdateError installFailed(const std::string& detail);

  Kind kind() const { return kind_; }
  // The payload without the prefix; the status in decimal for `server`.
  const std::string& detail() const { return detail_; }

 private:
  UpdateError(Kind kind, std::string detail, std::string description);

  Kind kind_;
  std::string detail_;
};

}  // namespace lark

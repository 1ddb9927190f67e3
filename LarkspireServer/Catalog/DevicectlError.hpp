#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TidewellKit/Support/Error.hpp"
#include "TidewellKit/Support/Json.hpp"

namespace lark {

// A failed devicectl run, with every user-facing text the tool reported. what() is
// errorDescription(). The failure diagnostics search messages and codeDescriptions, so both keep
// the tool's texts exactly.
class DevicectlError : public tw::Error {
 public:
  DevicectlError(std::optional<std::int64_t> code, std::optional<std::string> domain, std::vector<std::string> messages,
                 std::vector<std::string> codeDescriptions = {});
  // Without code and domain: the runner's own failures.
  explicit DevicectlError(std::vector<std::string> messages);

  // Decodes the tool's error object and the chain of underlying errors below it (ten objects at
  // most). Nothing when no object (or something other than an object) is given.
  static std::optional<DevicectlError> fromJSON(const tw::json::Json* errorObject);

  // The first message; without any, "devicectl failed (<domain> <code>)".
  std::string errorDescription() const;
  // The last non-empty message that differs from the first; else errorDescription().
  std::string detail() const;

  std::optional<std::int64_t> code;
  std::optional<std::string> domain;
  // Each text once, in the order found.
  std::vector<std::string> messages;
  // The tool's short error-code names ("Locked"), in the order found, repeats kept.
  std::vector<std::string> codeDescriptions;

  friend bool operator==(const DevicectlError& a, const DevicectlError& b) {
    return a.code == b.code && a.domain == b.domain && a.messages == b.messages &&
           a.codeDescriptions == b.codeDescriptions;
  }
};

}  // namespace lark

#pragma once
#include <cstdint>
#include <string>

#include "TidewellKit/Support/Error.hpp"

namespace lark {

// The runner's errors. what() is the user-facing text.
class ProcessRunnerError : public tw::Error {
 public:
  enum class Case { launchFailed, timedOut };

  // "Could not run <description>: <reason>"
  static ProcessRunnerError launchFailed(const std::string& description, const std::string& reason);
  // "<description> did not finish within <seconds> seconds."
  static ProcessRunnerError timedOut(const std::string& description, std::int64_t seconds);

  Case kind() const { return case_; }
  const std::string& commandDescription() const { return description_; }
  const std::string& reason() const { return reason_; }  // launchFailed
  std::int64_t seconds() const { return seconds_; }      // timedOut

 private:
  ProcessRunnerError(Case c, std::string text, std::string description, std::string reason, std::int64_t seconds)
      : Error(std::move(text)),
        case_(c),
        description_(std::move(description)),
        reason_(std::move(reason)),
        seconds_(seconds) {}

  Case case_;
  std::string description_;
  std::string reason_;
  std::int64_t seconds_ = 0;
};

}  // namespace lark

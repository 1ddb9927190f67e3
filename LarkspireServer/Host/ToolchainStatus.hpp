#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "LarkspireServer/Host/ProcessRunner.hpp"
#include "LarkspireServer/Host/ToolPaths.hpp"
#include "TidewellKit/Support/Runtime.hpp"

namespace lark {

// The time-outs of the check's commands.
struct ToolchainTimeouts {
  static constexpr std::chrono::nanoseconds defaultLookup = std::chrono::seconds(20);  // xcode-select, xcrun --find
  static constexpr std::chrono::nanoseconds defaultXcodebuild =
      std::chrono::seconds(30);  // -version, -checkFirstLaunchStatus

  std::chrono::nanoseconds lookup = defaultLookup;
  std::chrono::nanoseconds xcodebuild = defaultXcodebuild;
};

// Whether this machine has a usable Xcode toolchain, and what the user must do when it has not.
struct ToolchainStatus {
  std::optional<std::string> developerDirectory;  // as xcode-select prints it, trimmed
  std::optional<std::string> xcodeVersion;        // the lines of xcodebuild -version joined by blanks
  std::vector<std::string> problems;              // user-facing, in the order found

  friend bool operator==(const ToolchainStatus&, const ToolchainStatus&) = default;

  // Runs the checks one after the other. Never fails: a command that cannot start, times out or
  // fails becomes a problem or is passed over. Only the caller's cancellation ends it early.
  static tw::Task<ToolchainStatus> check(ProcessRunner runner, ToolPaths tools = ToolPaths::process());
  static tw::Task<ToolchainStatus> check(ProcessRunner runner, ToolPaths tools, ToolchainTimeouts timeouts);
};

}  // namespace lark

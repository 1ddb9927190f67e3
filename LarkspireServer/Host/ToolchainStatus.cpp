/*
 * Finds out whether Xcode can be used by running its own command-line tools one after another and
 * turning their exit codes and output into user-facing problems. Each command goes through
 * attempt(), which reduces a run to a result or nothing. A missing or unsuitable developer
 * directory ends the check at once; after that point problems add up, so one pass can report
 * several.
 */
#include "LarkspireServer/Host/ToolchainStatus.hpp"

#include <unicode/unistr.h>

namespace lark {

namespace {

const char* const noDeveloperDirectory =
    "No developer directory is configured. Install Xcode from the App Store, then run: sudo xcode-select -s "
    "/Applications/Xcode.app";
const char* const licenseNotAccepted =
    "The Xcode license has not been accepted. Open Xcode once or run: sudo xcodebuild -license accept";
const char* const firstLaunchPending =
    "Xcode needs to finish installing components. Open Xcode once or run: sudo xcodebuild -runFirstLaunch";

// White space alone gives an empty string. For "  /a\n" the first kept index is 2 and the last is
// 3, so 3 - 2 + 1 = 2 characters remain: "/a".
std::string trimmed(const std::string& s) {
  const char* space = " \t\n\r\v\f";
  auto first = s.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Flushing an empty piece does nothing, so blank lines and the second half of "\r\n" add no extra
// blank: "A\r\n\r\nB\n" becomes "A B".
std::string joinedLines(const std::string& s) {
  std::string out, piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += piece;
    piece.clear();
  };
  for (char c : s) {
    if (c == '\n' || c == '\r')
      flush();
    else
      piece += c;
  }
  // The last line may lack a line feed; without this flush it would be lost.
  flush();
  return out;
}

// Both sides are compared in folded case, so "License" and "LICENSE" match too.
bool mentionsLicense(const std::string& text) {
  auto folded = icu::UnicodeString::fromUTF8(text).foldCase();
  return folded.indexOf(icu::UnicodeString::fromUTF8("license")) >= 0;
}

// The result of a run, or nothing when it did not start or timed out. The caller's own
// cancellation passes through: the check stops rather than run its remaining commands.
tw::Task<std::optional<ProcessResult>> attempt(const ProcessRunner& runner, Command command,
                                               std::chrono::nanoseconds timeout) {
  std::optional<ProcessResult> result;
  std::exception_ptr error;
  try {
    result = co_await runner.run(std::move(command), timeout);
  } catch (...) {
    error = std::current_exception();
  }
  // Any other exception is dropped here, so callers see an empty result and cannot tell a failed
  // launch from a time-out.
  if (error && tw::isCancellation(error)) throw tw::Cancelled();
  co_return result;
}

const std::vector<std::string> requiredTools = {"xcodebuild", "devicectl", "xcresulttool"};

// Named locals: see TidewellKit/Support/Async.hpp (g++ 12).
Command command(const std::filesystem::path& executable, const char* a) { return Command{executable, {a}}; }
Command command(const std::filesystem::path& executable, const char* a, const std::string& b) {
  return Command{executable, {a, b}};
}

}  // namespace

tw::Task<ToolchainStatus> ToolchainStatus::check(ProcessRunner runner, ToolPaths tools) {
  return check(std::move(runner), std::move(tools), ToolchainTimeouts{});
}

tw::Task<ToolchainStatus> ToolchainStatus::check(ProcessRunner runner, ToolPaths tools, ToolchainTimeouts timeouts) {
  ToolchainStatus status;

  auto select = co_await attempt(runner, command(tools.xcodeSelect, "-p"), timeouts.lookup);
  // The tools are looked up within this directory, so without one the check stops at this single
  // problem.
  if (!select || select->exitCode != 0 || select->stdOut.empty()) {
    status.problems.push_back(noDeveloperDirectory);
    co_return status;
  }
  const std::string developerDirectory = trimmed(select->stdOut);
  status.developerDirectory = developerDirectory;

  // developerDirectory is already set, so the caller still receives the path along with this
  // problem.
  if (developerDirectory.find("CommandLineTools") != std::string::npos) {
    status.problems.push_back("xcode-select points to the Command Line Tools (" + developerDirectory +
                              "). iOS builds need the full Xcode. Run: sudo xcode-select -s /Applications/Xcode.app");
    co_return status;
  }

  // The loop goes on after a miss, so every absent tool gets its own problem.
  for (const std::string& tool : requiredTools) {
    auto found = co_await attempt(runner, command(tools.xcrun, "--find", tool), timeouts.lookup);
    if (!found || found->exitCode != 0) {
      std::string problem = tool + " was not found in " + developerDirectory + ".";
      if (tool == "devicectl") problem += " devicectl ships with Xcode 15 or later; update Xcode.";
      status.problems.push_back(std::move(problem));
    }
  }

  // A failure that does not mention the license adds no problem and merely leaves xcodeVersion
  // empty. Both output streams are searched, so it does not matter which one carries the message.
  auto version = co_await attempt(runner, command(tools.xcrun, "xcodebuild", "-version"), timeouts.xcodebuild);
  if (version) {
    if (version->exitCode == 0)
      status.xcodeVersion = joinedLines(version->stdOut);
    else if (mentionsLicense(version->stdErr + version->stdOut))
      status.problems.push_back(licenseNotAccepted);
  }

  auto firstLaunch =
      co_await attempt(runner, command(tools.xcrun, "xcodebuild", "-checkFirstLaunchStatus"), timeouts.xcodebuild);
  // Only a run that finished with a non-zero exit counts; one that could not start or timed out
  // says nothing about the first launch.
  if (firstLaunch && firstLaunch->exitCode != 0) status.problems.push_back(firstLaunchPending);

  co_return status;
}

}  // namespace lark

/*
 * Feeds a ProblemLog a sequence of changing MenuBarInputs and compares what it reports after each
 * change with the lines listed for that step. One inputs object and one log live through the whole
 * sequence, so a step builds on what the earlier ones left behind and the order of the table
 * matters. The log reports through a callback, which collects the lines and checks that their kind
 * fits their text.
 */
#include "LarkspireServer/Shell/ProblemLog.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace lark {
namespace {

// One change of the inputs after another, each with the lines it must write.
TEST(ProblemLogTest, EachProblemWhenItAppearsChangesOrClearsAndNeverTwice) {
  struct Step {
    const char* name;
    std::function<void(MenuBarInputs&)> change;
    std::vector<std::string> lines;
  };
  const std::string relayFailure = "The relay server cannot be reached: Connection refused";
  const std::string blocker = "Move Larkspire to the Applications folder and open it from there to install updates.";
  const std::vector<Step> steps{
      {"nothing yet", [](MenuBarInputs&) {}, {}},
      {"not configured",
       [](MenuBarInputs& in) { in.relay.kind = RelayStateKind::notConfigured; },
       {"Remote access: No relay server is configured (RELAY_URL in Config/Tidewell.xcconfig)."}},
      {"unchanged: nothing", [](MenuBarInputs&) {}, {}},
      {"the first toolchain problem only",
       [](MenuBarInputs& in) {
         // The list must be set here, since the next step writes through it to its last entry.
         in.toolchainProblems = std::vector<std::string>{"The Xcode license has not been accepted.", "second"};
       },
       {"Toolchain: The Xcode license has not been accepted."}},
      {"a later problem of the list changes nothing",
       [](MenuBarInputs& in) { in.toolchainProblems->back() = "third"; },
       {}},
      {"the relay fails",
       [](MenuBarInputs& in) {
         // Both fields stay set for the steps that follow: "connecting" and the return to "failed"
         // change only the kind, so the failure text is still "Connection refused" and no line is
         // due.
         in.relay.kind = RelayStateKind::failed;
         in.relay.failureText = "Connection refused";
       },
       {"Remote access: " + relayFailure}},
      {"connecting again keeps the failure", [](MenuBarInputs& in) { in.relay.kind = RelayStateKind::connecting; }, {}},
      {"the same failure again", [](MenuBarInputs& in) { in.relay.kind = RelayStateKind::failed; }, {}},
      {"another failure",
       [](MenuBarInputs& in) { in.relay.failureText = "Host not found"; },
       {"Remote access: The relay server cannot be reached: Host not found"}},
      {"connected", [](MenuBarInputs& in) { in.relay.kind = RelayStateKind::connected; }, {"Remote access: resolved"}},
      {"a push error while connected",
       [](MenuBarInputs& in) { in.relay.pushError = "Notification push failed: gone"; },
       {"Remote access: Notification push failed: gone"}},
      {"iCloud signed out",
       [](MenuBarInputs& in) {
         in.cloud = {CloudStateKind::failed, "Sign in to iCloud."};
       },
       {"iCloud: Sign in to iCloud."}},
      {"an update that cannot be installed here",
       [&](MenuBarInputs& in) {
         in.updater.available = ReleaseInput{.version = "1.2", .build = "7"};
         in.updater.installBlocker = blocker;
       },
       {"Update: " + blocker}},
      {"everything well again",
       [](MenuBarInputs& in) {
         in.toolchainProblems = std::vector<std::string>{};
         in.relay.pushError.reset();
         in.cloud = {CloudStateKind::running, ""};
         // The blocker text stays set, so "Update: resolved" has to come from the available
         // release going away.
         in.updater.available.reset();
       },
       {"Toolchain: resolved", "Remote access: resolved", "iCloud: resolved", "Update: resolved"}},
  };

  std::vector<std::string> written;
  ProblemLog log([&](ProblemLog::Kind kind, const std::string& line) {
    // The text decides which kind is expected: "iCloud: resolved" must arrive as cleared, and a
    // line with any other ending must not.
    const bool resolved = line.ends_with(": resolved");
    EXPECT_EQ(kind == ProblemLog::Kind::cleared, resolved) << line;
    written.push_back(line);
  });
  MenuBarInputs in;
  for (const auto& step : steps) {
    // Emptied before each update, so a line written again for an unchanged problem shows up as a
    // surplus entry in its own step. The comparison covers the order of the lines too.
    written.clear();
    step.change(in);
    log.update(in);
    EXPECT_EQ(written, step.lines) << step.name;
  }
}

}  // namespace
}  // namespace lark

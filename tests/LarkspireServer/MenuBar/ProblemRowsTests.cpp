/*
 * Checks the functions that turn relay, iCloud and toolchain state into one optional line of text,
 * where nullopt means that there is nothing to show.
 */
#include "LarkspireServer/MenuBar/Model/ProblemRows.hpp"

#include <gtest/gtest.h>

namespace lark {
namespace {

TEST(ProblemRowsTest, RemoteAccessRow) {
  struct Case {
    RelayInput relay;
    std::optional<std::string> expected;
  };
  // A relay state with a problem of its own comes before the push error, which is why the first
  // case drops "ignored". In the stopped and connected states the push error is the text.
  std::vector<Case> cases{
      {{.kind = RelayStateKind::notConfigured, .pushError = "ignored"},
       "No relay server is configured (RELAY_URL in Config/Tidewell.xcconfig)."},
      {{.kind = RelayStateKind::failed, .failureText = "Connection refused"},
       "The relay server cannot be reached: Connection refused"},
      {{.kind = RelayStateKind::stopped}, std::nullopt},
      {{.kind = RelayStateKind::connecting}, std::nullopt},
      {{.kind = RelayStateKind::connected}, std::nullopt},
      {{.kind = RelayStateKind::connected, .pushError = "Notification push failed: gone"},
       "Notification push failed: gone"},
      {{.kind = RelayStateKind::stopped, .pushError = "Live Activity push failed: x"}, "Live Activity push failed: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(relayProblem(c.relay), c.expected);
}

TEST(ProblemRowsTest, ICloudRowAndToolchainLine) {
  // The text is handed on unchanged for the disabled and failed states, while starting and running
  // give no row.
  EXPECT_EQ(cloudProblem({CloudStateKind::disabled, "No container."}), "No container.");
  EXPECT_EQ(cloudProblem({CloudStateKind::failed, "Signed out."}), "Signed out.");
  EXPECT_EQ(cloudProblem({CloudStateKind::starting, ""}), std::nullopt);
  EXPECT_EQ(cloudProblem({CloudStateKind::running, ""}), std::nullopt);

  EXPECT_EQ(toolchainProblem(std::nullopt), std::nullopt);
  EXPECT_EQ(toolchainProblem(std::vector<std::string>{}), std::nullopt);
  EXPECT_EQ(toolchainProblem(std::vector<std::string>{"first", "second"}), "first");
}

}  // namespace
}  // namespace lark

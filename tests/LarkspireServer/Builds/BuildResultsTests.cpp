#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "LarkspireServer/Builds/BuildFailureDiagnostics.hpp"
#include "tests/support/StandinToolchain.hpp"
#include "tests/support/TestSupport.hpp"

namespace lark {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The runner takes its executor from the io context and the bundle path lies in the temporary
// folder, so the order of the members matters.
class BuildResultsIntegration : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  ProcessRunner runner{io.get_executor()};
  larktest::StandinToolchain toolchain;
  larktest::TempDir dir;
  std::filesystem::path bundle = dir / "build.xcresult";

  std::optional<ResultBundleIssues> read(std::chrono::nanoseconds timeout = 10s) {
    // The outer limit of 20 s is longer than the reader's own timeout, so the reader gets to give
    // up by itself first.
    return larktest::runAsync(io, readBuildResults(runner, bundle, toolchain.paths(), timeout), 20s);
  }
};

TEST_F(BuildResultsIntegration, ReadsIssuesAndMessagesWithTheExactCommand) {
  std::filesystem::create_directories(bundle);
  toolchain.set("buildResults",
                json{{"status", "failed"},
                     {"errorCount", 2},
                     {"warningCount", 1},
                     {"errors",
                      {{{"issueType", "Swift Compiler Error"},
                        {"message", "cannot find 'x' in scope"},
                        {"targetName", "App"},
                        {"sourceURL",
                         "file:///Users/dev/App/Content%20View.swift#EndingColumnNumber=9&EndingLineNumber=11&"
                         "StartingColumnNumber=8&StartingLineNumber=11"}},
                       {{"issueType", "Error"}, {"message", "Signing for \"App\" requires a development team."}}}}});
  auto r = read();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->issues.size(), 1u);
  EXPECT_EQ(r->issues[0].file, "/Users/dev/App/Content View.swift");
  // The URL counts lines and columns from zero and the issue counts from one:
  // StartingLineNumber=11 becomes 12 and StartingColumnNumber=8 becomes 9.
  EXPECT_EQ(r->issues[0].line, 12);
  EXPECT_EQ(r->issues[0].column, 9);
  // An error without a source URL has no place to point at, so it is kept as a message and not as
  // an issue.
  EXPECT_EQ(r->messages, std::vector<std::string>{"Signing for \"App\" requires a development team."});
  EXPECT_EQ(r->warningCount, 1);
  ASSERT_EQ(toolchain.invocations().size(), 1u);
  EXPECT_EQ(toolchain.invocations()[0].executable, toolchain.paths().xcrun.string());
  EXPECT_EQ(toolchain.invocations()[0].args,
            (std::vector<std::string>{"xcresulttool", "get", "build-results", "--path", bundle.string()}));
}

TEST_F(BuildResultsIntegration, BundleOfACleanBuild) {
  std::filesystem::create_directories(bundle);
  auto r = read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->issues.empty());
  EXPECT_TRUE(r->messages.empty());
}

TEST_F(BuildResultsIntegration, MissingBundleRunsNothing) {
  // The bundle folder was not created here, and the reader finds that out before it starts a
  // process.
  EXPECT_FALSE(read());
  EXPECT_TRUE(toolchain.invocations().empty());
}

TEST_F(BuildResultsIntegration, FailuresGiveNothing) {
  std::filesystem::create_directories(bundle);
  struct Case {
    std::string name;
    json response;
  };
  const std::vector<Case> cases{
      {"non-zero status", {{"tool", "xcresulttool"}, {"stdout", "{}"}, {"exit", 1}}},
      {"no JSON", {{"tool", "xcresulttool"}, {"stdout", "Error: bundle is damaged"}}},
      {"JSON array", {{"tool", "xcresulttool"}, {"stdout", "[]"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    toolchain.setScenario(json{{"responses", {c.response}}});
    EXPECT_FALSE(read());
  }
  toolchain.setScenario(json{{"missingTools", {"xcresulttool"}}});
  EXPECT_FALSE(read());
  // A tool that does not answer in time.
  toolchain.setScenario(json{{"responses", {{{"tool", "xcresulttool"}, {"hang", true}}}}});
  EXPECT_FALSE(read(300ms));
  auto missing = toolchain.paths();
  // Here xcrun itself cannot be started, unlike the cases above, where it runs and the tool behind
  // it fails.
  missing.xcrun = dir / "no-such-xcrun";
  EXPECT_FALSE(larktest::runAsync(io, readBuildResults(runner, bundle, missing, 5s), 20s));
}

}  // namespace
}  // namespace lark

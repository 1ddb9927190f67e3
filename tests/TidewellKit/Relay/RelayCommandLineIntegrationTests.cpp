// The development relay keeps the command-line conventions of our programs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "BuildConfig.hpp"
#include "tests/support/RelayProcess.hpp"
#include "tests/support/TestSupport.hpp"

namespace {

// Runs the relay binary through the shell with given arguments and checks exit status, standard
// output and standard error. Each run sends both streams to files in its own temporary directory
// and reads them back once the process has ended. The tests expect 0 for help and version, 2 for
// wrong usage and 1 when the port is taken.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The arguments are fixed words of this test, so the shell line cannot be steered by them.
Outcome runRelay(const std::string& arguments) {
  larktest::TempDir dir;
  auto out = dir.path() / "out";
  auto err = dir.path() / "err";
  std::string line = relay::RelayProcess::binary().string() + " " + arguments + " >" + out.string() + " 2>" +
                     err.string() + " </dev/null";
  int raw = std::system(line.c_str());
  Outcome o;
  // A shell that did not exit normally gives -1, which matches no status expected here.
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  o.out = slurp(out);
  o.err = slurp(err);
  return o;
}

}  // namespace

TEST(RelayCommandLineIntegration, HelpVersionAndAWrongOption) {
  auto help = runRelay("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: tidewell-relay"), std::string::npos);
  EXPECT_TRUE(help.err.empty());

  auto version = runRelay("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tidewell-relay " + std::string(build_config::shortVersion) + "\n");

  auto wrong = runRelay("--no-such-option");
  EXPECT_EQ(wrong.status, 2);
  EXPECT_TRUE(wrong.out.empty());
  EXPECT_NE(wrong.err.find("tidewell-relay: unknown option --no-such-option"), std::string::npos);
  EXPECT_NE(wrong.err.find("usage: tidewell-relay"), std::string::npos);

  // The option is known but comes last, so there is nothing to take as its value.
  auto missing = runRelay("--port");
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("--port needs a value"), std::string::npos);
}

TEST(RelayCommandLineIntegration, APortInUseIsSaidInOneLine) {
  // Holds the port until the test ends, so the second relay must fail to bind and exit by itself;
  // std::system would otherwise not return.
  relay::RelayProcess first;
  const auto port = std::to_string(first.port());
  auto second = runRelay("--port " + port);
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(second.out.empty()) << second.out;
  EXPECT_EQ(second.err, "tidewell-relay: Port " + port + " is in use\n");
}

// The programs around the updater: the relaunch command run for real, the signing program and
// the bundle that `cmake --install` lays out.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "BuildConfig.hpp"
#include "LarkspireServer/Update/UpdateInstaller.hpp"
#include "LarkspireServer/Update/CodeSignature.hpp"
#include "tests/LarkspireServer/Update/UpdateTestSupport.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/Waiting.hpp"

// Runs three external programs for real and checks what they leave on disk: the relaunch command
// beside a living process, the signing program on a bundle made on the spot, and the install step
// of cmake. The relaunch test spawns its own child process, while the other two go through a
// helper that runs a shell line and returns exit status and output together. Every test keeps its
// files in a temporary directory of its own. The signing and install tests need a finished build
// in LARKSPIRE_BINARY_DIR, because they take the tool and the install rules from there.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs a shell command line; its exit status and standard output.
std::pair<int, std::string> shell(const std::string& commandLine) {
  std::string output;
  FILE* pipe = ::popen(commandLine.c_str(), "r");
  // Exactly n bytes are appended per round, so a short last block or a zero byte in the output is
  // kept as it is.
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // Must come after the read loop: it closes the reading end, and a command still writing would
  // get SIGPIPE and end with another status.
  int status = ::pclose(pipe);
  // -1 marks a command ended by a signal; real exit codes lie between 0 and 255, so the two cannot
  // be confused.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Single quotes make the shell take spaces, $ and double quotes literally. The path must not hold
// a single quote itself, as that would end the quoting.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

}  // namespace

TEST(UpdateToolsIntegration, RelaunchWaitsForTheOldProcessAndStartsTheProgramInItsOwnSession) {
  larktest::TempDir dir;
  // A hostile program path: it reaches the script as an argument and is never run as shell text.
  auto folder = dir / "Lark spire $(touch pwned) \"; touch pwned2; \"";
  auto program = folder / "larkspire-server";
  auto marker = dir / "started";
  auto arguments = dir / "arguments";
  larktest::writeText(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + quoted(arguments) +
                                   "\ncut -d' ' -f6 /proc/$$/stat > " + quoted(marker) + "\n");
  fs::permissions(program, fs::perms(0755));

  // The sleeping child plays the old server, and 30 seconds outlast the test. Being our own child,
  // it must be reaped after the kill: until then it stays a zombie and its process ID still
  // exists.
  pid_t old = 0;
  char sleepPath[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleepPath, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&old, sleepPath, nullptr, nullptr, argv, environ), 0);

  // Run from the folder, so that an injected command would leave its files there.
  auto previous = fs::current_path();
  fs::current_path(dir.path());
  // The program's own arguments reach the new copy as they were, hostile ones included.
  const std::vector<std::string> given = {"--headless", "two words", "$(touch pwned3)", "\"; touch pwned4; \""};
  lark::UpdateInstaller::startDetachedProcess(lark::UpdateInstaller::relaunchCommand(old, program, given));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(marker));  // the old process still runs

  ::kill(old, SIGTERM);
  ::waitpid(old, nullptr, 0);
  // Waits for content and not for the file, since the shell creates the empty marker before cut
  // has written to it.
  ASSERT_TRUE(larktest::eventually([&] { return !larktest::readText(marker).empty(); }, 5s));
  auto session = std::stol(larktest::readText(marker));
  // getsid(0) is the session of the test itself; a different number shows that the new program was
  // detached from it.
  EXPECT_NE(session, static_cast<long>(::getsid(0)));
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists(dir / "pwned2"));
  // One line per argument: "two words" staying on a single line shows that nothing was split at
  // spaces.
  EXPECT_EQ(larktest::readText(arguments), "--headless\ntwo words\n$(touch pwned3)\n\"; touch pwned4; \"\n");
  EXPECT_FALSE(fs::exists(dir / "pwned3"));
  EXPECT_FALSE(fs::exists(dir / "pwned4"));
  // The working directory belongs to the whole process, so later tests would otherwise run inside
  // a deleted folder.
  fs::current_path(previous);
}

TEST(UpdateToolsIntegration, SigningProgramSignsABundleTheUpdaterAccepts) {
  const std::string tool = std::string(LARKSPIRE_BINARY_DIR) + "/Standins/sign/larkspire-sign";
  larktest::TempDir dir;
  auto app = dir / "Larkspire.app";
  updatetest::makeBundle(app, {{"CFBundleIdentifier", "app.test.Larkspire"}, {"CFBundleShortVersionString", "2.0"}});

  // A fresh key pair for this run: the private half goes to the tool as a PEM file, the raw public
  // half to the verifier.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_TRUE(key);
  tw::crypto::RawKey publicRaw{};
  // Passed in as the room available and overwritten with the number of bytes stored.
  std::size_t length = publicRaw.size();
  EVP_PKEY_get_raw_public_key(key, publicRaw.data(), &length);
  FILE* pem = std::fopen((dir / "team.pem").c_str(), "w");
  PEM_write_PrivateKey(pem, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(pem);
  EVP_PKEY_free(key);

  EXPECT_EQ(shell(tool + " --help").first, 0);
  // The tool's exit codes are told apart: 2 for a wrong command line, 1 for a key file that cannot
  // be read, 0 for success.
  EXPECT_EQ(shell(tool + " --bogus 2>/dev/null").first, 2);
  auto [versionStatus, version] = shell(tool + " --version");
  EXPECT_EQ(versionStatus, 0);
  EXPECT_NE(version.find(std::string(build_config::shortVersion)), std::string::npos);
  EXPECT_EQ(shell(tool + " --key " + quoted(dir / "missing.pem") + " " + quoted(app) + " 2>/dev/null").first, 1);

  auto [status, output] = shell(tool + " --key " + quoted(dir / "team.pem") + " " + quoted(app));
  ASSERT_EQ(status, 0) << output;
  auto publicKey = tw::crypto::Ed25519PublicKey(publicRaw);
  EXPECT_EQ(lark::CodeSignature::verify(app, "app.test.Larkspire", publicKey), std::nullopt);
  // The same bundle against the public half of an unrelated new key: the bundle is intact, so only
  // the key can be the reason for the refusal.
  EXPECT_EQ(lark::CodeSignature::verify(app, "app.test.Larkspire", tw::crypto::Ed25519PrivateKey().publicKey()),
            "The signature does not match the team's key.");
}

TEST(UpdateToolsIntegration, InstallLaysOutTheBundle) {
  larktest::TempDir dir;
  auto [status, output] =
      shell("cmake --install " + quoted(LARKSPIRE_BINARY_DIR) + " --prefix " + quoted(dir.path()) + " 2>&1");
  ASSERT_EQ(status, 0) << output;
  auto app = dir / "Larkspire.app";
  EXPECT_TRUE(fs::is_directory(app / "Contents" / "bin"));
  EXPECT_TRUE(fs::is_directory(app / "Contents" / "Resources"));
  auto bundle = lark::Bundle::open(app);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->bundleIdentifier(), std::string(build_config::vendorPrefix) + ".LarkspireServer");
  EXPECT_EQ(bundle->shortVersion(), std::string(build_config::shortVersion));
  EXPECT_EQ(bundle->buildVersion(), std::string(build_config::buildNumber));
  EXPECT_EQ(bundle->string("TWTeamID"), std::string(build_config::teamID));
  EXPECT_EQ(bundle->string("TWUpdateURL"), std::string(build_config::updateURL));
  // The stand-ins and the signing program stay out of the bundle.
  for (const auto& entry : fs::directory_iterator(app / "Contents" / "bin"))
    EXPECT_EQ(entry.path().filename(), "larkspire-server");
  // Nothing but the bundle and the desktop entry that starts it is installed.
  const auto desktopEntry =
      dir / "share" / "applications" / (std::string(build_config::vendorPrefix) + ".LarkspireServer.desktop");
  // The "/" after the bundle path matters: without it, a neighbour such as "Larkspire.app.old"
  // would count as inside the bundle. rfind with position 0 matches at the start only.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (!entry.is_directory() && entry.path().string().rfind(app.string() + "/", 0) != 0) {
      EXPECT_EQ(entry.path(), desktopEntry);
    }
  }
  const auto text = larktest::readText(desktopEntry);
  // The newline in the expected text pins the end of the line, so an argument added after the
  // program path would be noticed.
  EXPECT_NE(text.find("Exec=\"" + (app / "Contents" / "bin" / "larkspire-server").string() + "\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Icon=" + (app / "Contents" / "Resources" / "Larkspire.svg").string() + "\n"), std::string::npos)
      << text;
  EXPECT_TRUE(fs::is_regular_file(app / "Contents" / "Resources" / "Larkspire.svg"));
}

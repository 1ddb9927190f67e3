#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "LarkspireServer/Host/JSONFile.hpp"
#include "Platform/FileSystem.hpp"
#include "tests/support/TestSupport.hpp"

namespace lark {
namespace {

namespace fs = std::filesystem;
using Table = std::map<std::string, std::int64_t>;

std::size_t temporariesBeside(const fs::path& file) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    if (entry.path().filename().string().starts_with("." + file.filename().string() + ".")) ++n;
  return n;
}

// A child saves the file in a loop, alternating two contents, and is killed at random moments:
// every kill must leave the old content or the new, and the owner's next load clears whatever
// temporaries the kills left.
TEST(StateFileCrashIntegration, KilledSavesLeaveOldOrNewContentAndNoTemporaries) {
  larktest::TempDir dir;
  const auto url = dir / "build-stats.json";
  JSONFile<Table> file{url};
  const Table small{{"a", 1}};
  Table large;
  for (int i = 0; i < 2000; ++i) large["key-" + std::to_string(i)] = i;
  ASSERT_TRUE(file.save(small));

  std::mt19937 random(20261226);
  std::uniform_int_distribution<int> delayMicroseconds(0, 3000);
  std::size_t leftovers = 0;
  for (int round = 0; round < 300; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (bool flip = false;; flip = !flip) file.save(flip ? large : small);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds(random)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    leftovers += temporariesBeside(url);
    auto loaded = file.load();  // clears the temporaries first
    ASSERT_TRUE(loaded) << "round " << round;
    EXPECT_TRUE(*loaded == small || *loaded == large) << "round " << round;
    ASSERT_EQ(temporariesBeside(url), 0u) << "round " << round;
  }
  // The kills did land inside saves (otherwise this test shows nothing).
  EXPECT_GT(leftovers, 0u);
}

}  // namespace
}  // namespace lark

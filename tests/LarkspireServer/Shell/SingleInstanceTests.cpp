// One copy per data folder: the lock beside the state files, the show socket it names, and the
// listener's pause when accepting fails.
#include "LarkspireServer/Shell/SingleInstance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <thread>

#include "LarkspireServer/Host/Logger.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/Waiting.hpp"

using lark::SingleInstance;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() {
    for (const auto& folder : {runtimeA, runtimeB}) {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    }
  }

  // What acquire() refused with, or "" when it did not throw.
  std::string refusal(const fs::path& dataFolder) {
    try {
      SingleInstance::acquire(dataFolder, runtimeA);
    } catch (const SingleInstance::LockFailed& e) {
      return e.what();
    }
    return "";
  }

  larktest::TempDir dir;
  fs::path data = dir / "data" / "LarkspireServer";
  fs::path runtimeA = dir / "runtime-a";
  fs::path runtimeB = dir / "runtime-b";
};

}  // namespace

// Whatever stands at the lock's path, a lock that cannot be taken stops the start, and the text
// names the path and the real reason.
TEST_F(SingleInstanceTest, ALockThatCannotBeTakenRefusesToRun) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& lock)> plant;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a link to a file",
       [&](const fs::path& lock) {
         larktest::writeText(dir / "elsewhere", "");
         fs::create_symlink(dir / "elsewhere", lock);
       },
       std::strerror(ELOOP)},
      {"a dangling link", [&](const fs::path& lock) { fs::create_symlink(dir / "nowhere", lock); },
       std::strerror(ELOOP)},
      {"a folder", [](const fs::path& lock) { fs::create_directories(lock); }, std::strerror(EISDIR)},
      {"a named pipe", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       "it is not a plain file of this user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    fs::create_directories(data);
    const auto lock = data / "instance.lock";
    c.plant(lock);
    EXPECT_EQ(refusal(data), "Larkspire cannot make sure that it runs only once: could not lock " + lock.string() +
                                 ": " + c.reason + ".");
  }

  // A data folder that cannot be made.
  fs::remove_all(dir / "data");
  larktest::writeText(dir / "data", "a file");
  EXPECT_EQ(refusal(data), "Larkspire cannot make sure that it runs only once: could not lock " +
                               (data / "instance.lock").string() + ": " + std::strerror(ENOTDIR) + ".");
}

TEST_F(SingleInstanceTest, MakesAMissingDataFolderForTheUserAlone) {
  auto instance = SingleInstance::acquire(data, runtimeA);
  ASSERT_TRUE(instance);
  for (const auto& folder : {dir / "data", data}) {
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  struct stat st {};
  ASSERT_EQ(::lstat((data / "instance.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The lock belongs to the data folder: a start with another scratch folder is refused, and still
// reaches the running copy's window; copies on two data folders share one scratch folder.
TEST_F(SingleInstanceTest, OneCopyPerDataFolderWhateverTheScratchFolder) {
  auto first = SingleInstance::acquire(data, runtimeA);
  ASSERT_TRUE(first);
  std::atomic<int> shown{0};
  first->listen([&] { ++shown; });

  EXPECT_FALSE(SingleInstance::acquire(data, runtimeB));
  EXPECT_FALSE(SingleInstance::acquire(data, runtimeA));
  EXPECT_TRUE(SingleInstance::tellRunningCopy(data));
  EXPECT_TRUE(larktest::eventually([&] { return shown == 1; }));

  const auto otherData = dir / "other-data" / "LarkspireServer";
  auto other = SingleInstance::acquire(otherData, runtimeA);
  ASSERT_TRUE(other);
  std::atomic<int> otherShown{0};
  other->listen([&] { ++otherShown; });
  EXPECT_NE(other->socketPath(), first->socketPath());
  EXPECT_EQ(other->socketPath().parent_path(), runtimeA);
  EXPECT_TRUE(SingleInstance::tellRunningCopy(otherData));
  EXPECT_TRUE(SingleInstance::tellRunningCopy(data));
  EXPECT_TRUE(larktest::eventually([&] { return otherShown == 1 && shown == 2; }));

  // Once the copy has gone, the lock is free and nobody answers.
  first.reset();
  EXPECT_FALSE(SingleInstance::tellRunningCopy(data));
  EXPECT_TRUE(SingleInstance::acquire(data, runtimeB));
}

// Out of descriptors, the connection waiting in the backlog makes every accept fail at once: the
// listener pauses between tries (logging once), and answers once descriptors are free again.
TEST_F(SingleInstanceTest, AFailingAcceptIsRetriedAfterAPause) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own (it reports a false "invalid vptr" when
  // it has none), so a process out of descriptors cannot be checked under it.
  GTEST_SKIP() << "runs in the builds without sanitizers";
#endif
  auto instance = SingleInstance::acquire(data, runtimeA);
  ASSERT_TRUE(instance);
  std::atomic<int> shown{0};
  instance->listen([&] { ++shown; });
  larktest::LogCapture log;
  lark::Logger::app();

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, instance->socketPath().c_str());
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  {
    // No descriptor above those open now.
    int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    struct Restore {
      rlimit limit;
      ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(client, "show\n", 5, MSG_NOSIGNAL), 5);
    ASSERT_TRUE(larktest::eventually([&] { return log.contains("Could not accept on"); }));
    // Time for failures to pile up: at once, a busy loop makes thousands; with the pause a handful.
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_TRUE(larktest::eventually([&] { return shown == 1; }));
  ::close(client);

  EXPECT_EQ(log.count("Could not accept on"), 1u);
  EXPECT_TRUE(log.contains(std::string("Could not accept on ") + instance->socketPath().string() + ": " +
                           std::strerror(EMFILE) + "; retrying with a pause"));
  std::size_t failures = 0;
  for (const auto& line : log.lines()) {
    std::smatch match;
    if (std::regex_search(line, match, std::regex("again after ([0-9]+) failed accepts")))
      failures = std::stoul(match[1]);
  }
  // 10, 20, 40, 80 ms, ... : about five tries in 150 ms; room for a slow machine, none for a busy loop.
  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures, 10u);
}

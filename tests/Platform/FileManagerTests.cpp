/*
 * Checks the two ways of showing a file to the user: a ShowItems call to a file manager on the
 * session bus and, without one, an opener program started on the parent folder. Shell scripts play
 * the opener and leave a file as evidence. For the bus, a fake service takes the file manager's
 * name and records the URIs on its own thread, which the test then reads under a lock.
 */
#include "Platform/FileManager.hpp"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.hpp"

namespace platform {
namespace {

TEST(FileManagerTest, FileURIEncodesBytesOutsideTheUnreservedSet) {
  EXPECT_EQ(FileManager::fileURI("/home/ada/My App.xcodeproj"), "file:///home/ada/My%20App.xcodeproj");
  // Left as they are, these characters would start a fragment, a query or an escape; the slashes
  // stay, as they separate folders.
  EXPECT_EQ(FileManager::fileURI("/a/#b?c%"), "file:///a/%23b%3Fc%25");
  EXPECT_EQ(FileManager::fileURI("/ä"), "file:///%C3%A4");
}

// Without a file manager on the bus the parent folder is opened, passed as one argument.
TEST(FileManagerIntegrationTest, FallsBackToOpeningTheParentFolder) {
  larktest::TempDir dir;
  auto log = dir / "opened";
  auto opener = dir / "fake-open";
  // The script logs its argument count and first argument, so "1|/tmp/some folder" proves that the
  // space did not split the path.
  larktest::writeText(opener, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + log.string() + "'\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  FileManager files({.useSessionBus = false, .opener = opener.string()});
  ASSERT_TRUE(files.showItem("/tmp/some folder/App.xcodeproj"));
  // The opener runs on its own; its one write is there once the file is not empty.
  const auto deadline = std::chrono::steady_clock::now() + larktest::kWaitLimit;
  // The shell creates the log before printf fills it, so waiting for the file to exist would not
  // be enough.
  while ((!std::filesystem::exists(log) || larktest::readText(log).empty()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(larktest::readText(log), "1|/tmp/some folder");

  FileManager missing({.useSessionBus = false, .opener = (dir / "nothing-here").string()});
  EXPECT_FALSE(missing.open("https://larkspire.app"));
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// A file manager on the session bus that records the items it is asked to show.
class FakeFileManager {
 public:
  FakeFileManager() {
    if (sd_bus_open_user(&bus_) < 0) return;
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("ShowItems", "ass", "", &FakeFileManager::showItems, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    // The object is registered before the name is requested, so whoever finds the name also finds
    // the method. With flags 0 the request fails if another program owns the name, and ready()
    // then stays false.
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", vtable,
                                 this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.FileManager1", 0) < 0) {
      return;
    }
    ready_ = true;
    // From here until the join in the destructor, the connection is used by this thread alone. The
    // wait is in microseconds, so stop_ is looked at again after 20 ms at the latest when the bus
    // is quiet.
    thread_ = std::thread([this] {
      while (!stop_) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        if (r == 0) sd_bus_wait(bus_, 20'000);
      }
    });
  }
  ~FakeFileManager() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ready() const { return ready_; }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static int showItems(sd_bus_message* m, void* self, sd_bus_error*) {
    char** uris = nullptr;
    const char* startup = nullptr;
    // The string array is allocated for the caller, who frees each string and then the array;
    // startup points into the message and must not be freed.
    if (sd_bus_message_read_strv(m, &uris) < 0 || sd_bus_message_read(m, "s", &startup) < 0) return -EINVAL;
    {
      std::lock_guard lock(static_cast<FakeFileManager*>(self)->mutex_);
      for (char** u = uris; u && *u; ++u) static_cast<FakeFileManager*>(self)->shown_.push_back(*u);
    }
    for (char** u = uris; u && *u; ++u) free(*u);
    free(uris);
    return sd_bus_reply_method_return(m, "");
  }

  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> shown_;
};

TEST(FileManagerIntegrationTest, ShowsTheItemThroughFileManager1) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  FakeFileManager fake;
  ASSERT_TRUE(fake.ready());
  larktest::TempDir dir;
  auto opened = dir / "opened";
  auto opener = dir / "fake-open";
  larktest::writeText(opener, "#!/bin/sh\ntouch '" + opened.string() + "'\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  FileManager files({.opener = opener.string()});
  ASSERT_TRUE(files.showItem("/home/ada/My App/App.xcodeproj"));
  // The fake records the items before it replies, so the list is complete once the reply has
  // arrived.
  EXPECT_EQ(fake.shown(), std::vector<std::string>{"file:///home/ada/My%20App/App.xcodeproj"});
  // A wrongly started opener would run on its own, so it gets a moment to leave its file.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(std::filesystem::exists(opened)) << "no fallback when the file manager answered";
}

}  // namespace
}  // namespace platform

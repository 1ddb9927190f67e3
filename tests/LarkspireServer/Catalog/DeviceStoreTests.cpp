/*
 * Tests the store that publishes the device list, the last error, the last refresh time and a busy
 * flag as observable values. refresh() reads the list through an injected lister: a success
 * replaces the devices and clears the error, while a failure keeps the old devices and sets the
 * error. Lookups by udid use what the last refresh left and read nothing themselves. The clock is
 * injected too, so refresh times can be compared exactly.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "LarkspireServer/Catalog/DeviceStore.hpp"
#include "tests/LarkspireServer/Catalog/FakeDeviceList.hpp"
#include "tests/support/TestSupport.hpp"

using lark::DevicectlError;
using lark::DeviceStore;
using larktest::device;
using larktest::FakeDeviceList;

namespace {

class DeviceStoreTest : public ::testing::Test {
 protected:
  tw::Date clock = tw::Date{} + std::chrono::hours(1000);
  std::shared_ptr<FakeDeviceList> list = std::make_shared<FakeDeviceList>();
  // The lambda reads clock through this at the time of the call, so a test can move time on
  // without building a new store.
  DeviceStore store{FakeDeviceList::lister(list), [this] { return clock; }};
  boost::asio::io_context io;

  std::vector<tw::DeviceInfo> refresh() { return larktest::runAsync(io, store.refresh()); }
};

}  // namespace

TEST_F(DeviceStoreTest, StartsEmptyAndNeverRefreshed) {
  EXPECT_TRUE(store.devices->empty());
  EXPECT_FALSE(store.isRefreshing.get());
  EXPECT_FALSE(store.lastError.get());
  EXPECT_FALSE(store.lastRefreshed.get());
  // Building the store reads nothing; the list stays empty until the first refresh().
  EXPECT_EQ(list->calls, 0);
}

TEST_F(DeviceStoreTest, AFailureKeepsTheOldListAndTheNextSuccessClearsTheError) {
  std::vector<tw::DeviceInfo> first = {device("U1", "Phone", "iPhone16,1")};
  list->always(first);
  EXPECT_EQ(refresh(), first);
  auto firstRefresh = store.lastRefreshed.get();
  ASSERT_TRUE(firstRefresh);

  list->always(DevicectlError({"The device list is unavailable."}));
  clock += std::chrono::seconds(5);
  // A failed refresh does not throw; it returns the list that was kept.
  EXPECT_EQ(refresh(), first);
  EXPECT_EQ(store.devices.get(), first);
  EXPECT_EQ(store.lastError.get(), "The device list is unavailable.");
  // The clock is five seconds past the first refresh, so the time is also updated by a refresh
  // that fails.
  EXPECT_EQ(store.lastRefreshed.get(), clock);

  // An error without messages is described by domain and code.
  list->always(DevicectlError(3, "D", {}));
  refresh();
  EXPECT_EQ(store.lastError.get(), "devicectl failed (D 3)");

  std::vector<tw::DeviceInfo> second = {device("U2", "Pad", "iPad13,18")};
  list->always(second);
  // The new list replaces the old one and is not merged with it: U1 is gone.
  EXPECT_EQ(refresh(), second);
  EXPECT_FALSE(store.lastError.get());
  EXPECT_FALSE(store.isRefreshing.get());
}

TEST_F(DeviceStoreTest, ObserversHearOnlyOfRealChanges) {
  std::vector<tw::DeviceInfo> listed = {device("U1", "Phone", "iPhone16,1")};
  list->always(listed);
  int deviceChanges = 0, errorChanges = 0, refreshingChanges = 0;
  auto a = store.devices.observe([&](const auto&) { ++deviceChanges; });
  auto b = store.lastError.observe([&](const auto&) { ++errorChanges; });
  auto c = store.isRefreshing.observe([&](const auto&) { ++refreshingChanges; });
  refresh();
  refresh();
  // The first refresh changes the empty list; the second reads an equal one and stays silent.
  EXPECT_EQ(deviceChanges, 1);
  // Clearing an error that is not set is no change either.
  EXPECT_EQ(errorChanges, 0);
  EXPECT_EQ(refreshingChanges, 4);  // on and off, twice

  listed[0].isReachable = false;  // same udid, different value
  list->always(listed);
  refresh();
  EXPECT_EQ(deviceChanges, 2);
}

TEST_F(DeviceStoreTest, IsRefreshingWhileTheListIsRead) {
  std::vector<bool> seen;
  // runAsync() returns after the refresh has ended, so an observer is needed to catch the flag
  // while it is on.
  auto token = store.isRefreshing.observe([&](bool value) { seen.push_back(value); });
  refresh();
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST_F(DeviceStoreTest, DeviceLooksUpTheExactUdidWithoutRefreshing) {
  list->always(std::vector<tw::DeviceInfo>{device("abc-1", "One", "M"), device("ABC-2", "Two", "M")});
  refresh();
  EXPECT_EQ(store.device("abc-1")->name, "One");
  // Each udid is listed in one letter case only, and asking for the other finds nothing, without a
  // fallback or another read.
  EXPECT_FALSE(store.device("ABC-1"));
  EXPECT_FALSE(store.device("abc-2"));
  EXPECT_EQ(list->calls, 1);
}

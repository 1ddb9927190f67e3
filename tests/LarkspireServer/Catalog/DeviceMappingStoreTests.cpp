/*
 * Checks how the store keeps its observable dictionary of installations and its JSON file in step.
 * A mapping passed to remember() changes both, but only if it differs from the stored one, while
 * setting the dictionary directly notifies observers and leaves the disk alone. Each test works in
 * its own temporary folder, so no file carries over.
 */
#include "LarkspireServer/Catalog/DeviceMappingStore.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TestSupport.hpp"

using lark::DeviceMappingStore;
using tw::DeviceMapping;

TEST(DeviceMappingStore, RemembersSavesAndSkipsEqualMappings) {
  larktest::TempDir dir;
  DeviceMappingStore store(dir / "device-mappings.json");
  int changes = 0;
  // Registering does not call back with the current value: the count is 1, not 2, after the first
  // remember().
  auto token = store.mappings.observe([&](const auto&) { ++changes; });
  DeviceMapping m{"INST-1", "U1", "Phone", "iPhone17,1"};
  store.remember(m);
  EXPECT_EQ(changes, 1);
  auto text = larktest::readText(dir / "device-mappings.json");
  EXPECT_NE(text.find("\n"), std::string::npos);                  // pretty-printed
  EXPECT_LT(text.find("\"deviceName\""), text.find("\"udid\""));  // sorted keys

  // An equal mapping neither notifies nor rewrites the file.
  larktest::writeText(dir / "device-mappings.json", "sentinel");
  // Replacing the content by hand makes a second save visible, even one that would write the same
  // bytes as the first.
  store.remember(m);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(larktest::readText(dir / "device-mappings.json"), "sentinel");

  // A changed one replaces it and saves everything.
  store.remember({"INST-1", "U1", "Renamed", "iPhone17,1"});
  // One notification each for the renamed INST-1 and the new INST-2 takes the count from 1 to 3.
  store.remember({"INST-2", "U2", "Pad", "iPad13,18"});
  EXPECT_EQ(changes, 3);
  auto loaded = store.file.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, store.mappings.get());
  EXPECT_EQ(loaded->at("INST-1").deviceName, "Renamed");
}

TEST(DeviceMappingStore, AssigningAnEqualDictionaryDoesNotNotifyAndAssigningNeverSaves) {
  larktest::TempDir dir;
  DeviceMappingStore store(dir / "device-mappings.json");
  int changes = 0;
  auto token = store.mappings.observe([&](const auto&) { ++changes; });
  DeviceMappingStore::Mappings loaded{{"INST-1", {"INST-1", "U1", "Phone", "M"}}};
  // The first set() differs from the empty dictionary and notifies; the second is equal and does
  // not.
  store.mappings.set(loaded);
  store.mappings.set(loaded);
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "device-mappings.json"));
  EXPECT_EQ(store.mapping("INST-1")->udid, "U1");
  // Keys are compared exactly, so another letter case finds nothing.
  EXPECT_FALSE(store.mapping("inst-1"));
}

TEST(DeviceMappingStore, AFileThatDoesNotDecodeLoadsAsNothing) {
  larktest::TempDir dir;
  auto path = dir / "device-mappings.json";
  // The text is valid JSON, yet one absent field makes the whole load come back empty instead of
  // giving a partial mapping.
  larktest::writeText(path, R"({"INST-1": {"installationID": "INST-1", "udid": "U1", "model": "M"}})");
  DeviceMappingStore store(path);
  EXPECT_FALSE(store.file.load());  // "deviceName" is missing
}

/*
 * Runs the paired-device store against a real file in a temporary folder: the exact text it
 * writes, what a hello changes, how unknown and duplicate IDs are handled, and what loading does
 * with bad input. Stores from one fixture share the file, so a second store that calls load sees
 * what the first one left, as after a restart. The clock is the fixture's, which makes recorded
 * times exact.
 */
#include "LarkspireServer/Sessions/PairedDeviceStore.hpp"

#include <gtest/gtest.h>

#include "LarkspireServer/Builds/BuildJob.hpp"
#include "TidewellKit/Relay/RelayIdentity.hpp"
#include "TidewellKit/Support/Iso8601.hpp"
#include "tests/support/TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using lark::PairedDevice;
using lark::PairedDeviceStore;

// Seconds after midnight UTC on 2 January 2025, so at(5) is written as 2025-01-02T00:00:05Z.
tw::Date at(int seconds) {
  return tw::Date(std::chrono::sys_days(std::chrono::year(2025) / 1 / 2)) + std::chrono::seconds(seconds);
}

// Each call makes a new identity, so two devices differ in ID even under one name. A test that
// wants the same device again must copy the keys.
PairedDevice makeDevice(std::string name) {
  PairedDevice d;
  d.keys = tw::RelayIdentity().publicKeys();
  d.name = std::move(name);
  d.pairedAt = at(0);
  return d;
}

class PairedDeviceStoreTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir / "paired-devices.json"; }
  PairedDeviceStore makeStore() {
    // The clock reads the fixture's `now` at each call, so the store must not outlive the fixture.
    return PairedDeviceStore(PairedDeviceStore::Options{.file = file(), .now = [this] { return now; }});
  }
  // Finds the copies the store puts aside, by prefix only, because the rest of their names varies.
  std::vector<fs::path> setAside() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().filename().string().starts_with("paired-devices.json.corrupt-")) found.push_back(entry.path());
    return found;
  }

  larktest::TempDir dir;
  tw::Date now = at(100);
};

TEST_F(PairedDeviceStoreTest, FileFormat) {
  auto store = makeStore();
  auto device = makeDevice("iPhone");
  // Fixed keys make the expected text constant: 32 bytes become 44 Base64 characters, the last one
  // padding.
  device.keys.signing = tw::Bytes(32, 0x01);
  device.keys.agreement = tw::Bytes(32, 0x02);
  device.lastHello = at(5);
  store.add(device);
  const auto text = larktest::readText(file());
  // Compares the whole text, so spacing, key order and the missing final newline are part of the
  // format. Empty strings are written, while the unset deviceName and lastBuildAt are left out and
  // not written as null.
  EXPECT_EQ(text, R"([
  {
    "installationID": "",
    "keys": {
      "agreement": "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=",
      "signing": "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="
    },
    "lastHello": "2025-01-02T00:00:05Z",
    "model": "",
    "name": "iPhone",
    "pairedAt": "2025-01-02T00:00:00Z"
  }
])");
  auto reread = makeStore();
  reread.load();
  EXPECT_EQ(*reread.devices, std::vector<PairedDevice>{device});
  EXPECT_EQ(device.id(), tw::RelayIdentity::idForSigningKey(device.keys.signing));
}

TEST_F(PairedDeviceStoreTest, TouchAppliesTheHello) {
  auto store = makeStore();
  auto device = makeDevice("From iCloud");
  device.deviceName = "Mac-known name";
  device.lastBuildAt = at(7);
  store.add(device);
  const auto id = device.id();

  // The hello's deviceName ends up in the device's `name`. The device's own deviceName is a
  // separate field that setDeviceName changes and a hello leaves alone.
  tw::Hello hello{.installationID = "inst",
                  .model = "iPhone17,1",
                  .osVersion = "26.0",
                  .appVersion = "1",
                  .notificationToken = "token"};
  store.touch(id, hello);
  auto d = *store.device(id);
  EXPECT_EQ(d.name, "iPhone17,1") << "the model without a device name";
  EXPECT_EQ(d.model, "iPhone17,1");
  EXPECT_EQ(d.installationID, "inst");
  // The time comes from the store's clock, here at(100), and not from the hello.
  EXPECT_EQ(d.lastHello, now);
  EXPECT_EQ(d.notificationToken, "token");
  EXPECT_EQ(d.keys, device.keys);
  EXPECT_EQ(d.deviceName, "Mac-known name");
  EXPECT_EQ(d.pairedAt, device.pairedAt);
  EXPECT_EQ(d.lastBuildAt, device.lastBuildAt);

  hello.deviceName = "";
  hello.notificationToken.reset();
  store.touch(id, hello);
  EXPECT_EQ(store.device(id)->name, "") << "a present but empty name is taken";
  EXPECT_EQ(store.device(id)->notificationToken, "token") << "a hello without a token keeps it";
  hello.deviceName = "Anna's iPhone";
  store.touch(id, hello);
  EXPECT_EQ(store.device(id)->name, "Anna's iPhone");

  auto reread = makeStore();
  reread.load();
  EXPECT_EQ(*reread.devices, *store.devices) << "each change is saved";
}

TEST_F(PairedDeviceStoreTest, UnknownIdsChangeNothing) {
  auto store = makeStore();
  store.add(makeDevice("iPhone"));
  const auto before = larktest::readText(file());
  // With the file gone, any save would show by bringing it back.
  fs::remove(file());
  int notified = 0;
  auto token = store.devices.observe([&](const auto&) { ++notified; });
  lark::BuildRequest request;
  request.createdAt = at(9);
  lark::BuildJob job(request, "App");

  store.touch("unknown", tw::Hello{});
  store.setDeviceName("unknown", "x");
  store.noteBuild("unknown", job);
  EXPECT_EQ(notified, 0);
  EXPECT_FALSE(fs::exists(file()));

  // Writes the list from memory and so restores the same text, yet observers hear nothing because
  // the list has not changed.
  store.remove("unknown");
  EXPECT_EQ(larktest::readText(file()), before) << "remove saves even when nothing matched";
  EXPECT_EQ(notified, 0);
}

TEST_F(PairedDeviceStoreTest, AddReplacesEveryEntryOfTheSameDevice) {
  auto store = makeStore();
  auto a = makeDevice("A");
  auto b = makeDevice("B");
  a.deviceName = "old";
  a.notificationToken = "old token";
  a.lastHello = at(3);
  store.add(a);
  store.add(b);
  auto again = makeDevice("A again");
  // Same keys, same ID: this is the device "A" under a new name. Its entry moves to the end,
  // behind "B", and does not take the old place.
  again.keys = a.keys;
  store.add(again);
  EXPECT_EQ(*store.devices, (std::vector<PairedDevice>{b, again})) << "nothing of the old entry is carried over";

  store.remove(b.id());
  EXPECT_EQ(*store.devices, std::vector<PairedDevice>{again});
}

TEST_F(PairedDeviceStoreTest, DuplicateIdsWrittenByHand) {
  auto first = makeDevice("first");
  auto second = first;
  second.name = "second";
  auto other = makeDevice("other");
  // Written past the store, because add would have replaced the first entry with the second.
  // Loading keeps both; lookups and single changes then reach the first match only, while remove
  // takes out every match.
  lark::JSONFile<std::vector<PairedDevice>>{file()}.save({first, second, other});

  auto store = makeStore();
  store.load();
  ASSERT_EQ(store.devices->size(), 3u);
  EXPECT_EQ(store.device(first.id())->name, "first");
  store.setDeviceName(first.id(), "named");
  EXPECT_EQ((*store.devices)[0].deviceName, "named");
  EXPECT_FALSE((*store.devices)[1].deviceName);

  lark::BuildRequest request;
  request.createdAt = at(9);
  lark::BuildJob job(request, "App");
  store.noteBuild(first.id(), job);
  EXPECT_EQ((*store.devices)[0].lastBuildAt, at(9));
  EXPECT_FALSE((*store.devices)[1].lastBuildAt);

  store.remove(first.id());
  EXPECT_EQ(*store.devices, std::vector<PairedDevice>{other});
}

TEST_F(PairedDeviceStoreTest, EqualAssignmentNotifiesNobody) {
  auto store = makeStore();
  store.add(makeDevice("A"));
  int notified = 0;
  auto token = store.devices.observe([&](const auto&) { ++notified; });
  // Setting an equal list is not a change; the single differing name below is, and is reported
  // once.
  store.devices.set(*store.devices);
  EXPECT_EQ(notified, 0);
  auto changed = *store.devices;
  changed[0].name = "B";
  store.devices.set(changed);
  EXPECT_EQ(notified, 1);
}

TEST_F(PairedDeviceStoreTest, LoadingMissingEmptyAndUnreadableFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    bool setAsideAtOnce;
  };
  for (const auto& c : std::vector<Case>{{"missing", std::nullopt, false},
                                         {"empty array", "[]", false},
                                         {"not JSON", "{ nope", true},
                                         {"not an array", R"({"name":"x"})", true}}) {
    SCOPED_TRACE(c.name);
    // All cases share one folder, so each starts by clearing what the last one left.
    for (const auto& p : setAside()) fs::remove(p);
    fs::remove(file());
    if (c.text) larktest::writeText(file(), *c.text);
    auto store = makeStore();
    // Goes into memory only, without a save. It shows that load replaces the list even when the
    // file is missing or unreadable, and does not leave old entries standing.
    store.devices.set({makeDevice("stale")});
    store.load();
    EXPECT_TRUE(store.devices->empty());
    // A document that is unreadable as a whole is moved aside during load. The next test covers
    // single bad entries, where that waits until the next save.
    EXPECT_EQ(setAside().size(), c.setAsideAtOnce ? 1u : 0u);
  }
}

// One entry that does not decode must not cost the user every other pairing.
TEST_F(PairedDeviceStoreTest, OneBadEntryKeepsTheOthersAndTheFile) {
  auto good = makeDevice("good");
  auto alsoGood = makeDevice("also good");
  alsoGood.notificationToken = "token";
  lark::JSONFile<std::vector<PairedDevice>>{file()}.save({good, alsoGood});
  auto document = nlohmann::json::parse(larktest::readText(file()));
  auto bad = document[0];
  bad.erase("installationID");
  auto notBase64 = document[0];
  notBase64["keys"]["signing"] = "%%%";
  // The bad entries sit at indexes 1 and 3 between good ones; the log counts from one and calls
  // them entries 2 and 4.
  document = nlohmann::json::array({document[0], bad, document[1], notBase64});
  const auto original = document.dump(2);
  larktest::writeText(file(), original);

  larktest::LogCapture logs;
  auto store = makeStore();
  store.load();
  EXPECT_EQ(*store.devices, (std::vector<PairedDevice>{good, alsoGood}));
  EXPECT_EQ(logs.count("Could not decode paired-devices.json: entry 2"), 1u);
  EXPECT_EQ(logs.count("Could not decode paired-devices.json: entry 4"), 1u);
  EXPECT_EQ(larktest::readText(file()), original) << "loading never writes the file";
  EXPECT_TRUE(setAside().empty());

  // The next save keeps what could not be read beside the new file.
  store.remove(good.id());
  auto aside = setAside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(larktest::readText(aside[0]), original);
  // The new file holds only the entry that was read and not removed; the two bad ones survive in
  // the copy set aside.
  auto reread = makeStore();
  reread.load();
  EXPECT_EQ(*reread.devices, std::vector<PairedDevice>{alsoGood});

  // Once aside, later saves simply write.
  store.add(good);
  EXPECT_EQ(setAside().size(), 1u);
}

}  // namespace

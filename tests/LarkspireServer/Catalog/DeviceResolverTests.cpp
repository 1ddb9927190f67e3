/*
 * Tests how an app's hello is tied to one of the devices known to the Mac. resolve() refreshes the
 * device list, then prefers a remembered mapping, then a unique match on model and normalized
 * version, then a lone Vision Pro; failing these, it returns ordered candidates and a reason to
 * show. select() records the device that was picked from them, and decide() makes the choice from
 * a given list without touching the stores. The fixture joins a scripted device list, a
 * DeviceStore and a mapping file into one resolver, so a test can check the result, the number of
 * list reads and what reached the disk.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "LarkspireServer/Catalog/DeviceResolver.hpp"
#include "tests/LarkspireServer/Catalog/FakeDeviceList.hpp"
#include "tests/support/TestSupport.hpp"

using lark::DeviceMappingStore;
using lark::DeviceResolver;
using lark::DeviceStore;
using lark::normalizedOSVersion;
using larktest::device;
using larktest::FakeDeviceList;
using tw::DeviceInfo;
using tw::DeviceMapping;
using Candidates = DeviceResolver::Candidates;
using Resolved = DeviceResolver::Resolved;

namespace {

// The default installation ID is the one most tests look up afterwards, so mappings made from
// these hellos land under "INST-1".
tw::Hello hello(std::string model, std::string osVersion, std::string installationID = "INST-1") {
  return tw::Hello{.installationID = std::move(installationID),
                   .model = std::move(model),
                   .osVersion = std::move(osVersion),
                   .appVersion = "1.0"};
}

// Keeps the order of the list, which is what the candidate tests compare.
std::vector<std::string> udids(const std::vector<DeviceInfo>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.udid);
  return out;
}

// The order of the members matters: file is built from dir, devices from list, and resolver from
// devices and mappings. Members are destroyed in reverse, so the stores go before the folder that
// holds their file.
class DeviceResolverTest : public ::testing::Test {
 protected:
  larktest::TempDir dir;
  std::filesystem::path file = dir / "device-mappings.json";
  // Shared with the lister inside devices, so a test can still change the answer and read the call
  // count after the store is built.
  std::shared_ptr<FakeDeviceList> list = std::make_shared<FakeDeviceList>();
  DeviceStore devices{FakeDeviceList::lister(list)};
  DeviceMappingStore mappings{file};
  DeviceResolver resolver{devices, mappings};
  boost::asio::io_context io;

  // Only scripts the answer of later reads; devices does not see it until a refresh.
  void listed(std::vector<DeviceInfo> all) { list->always(std::move(all)); }
  DeviceResolver::Resolution resolve(const tw::Hello& h) { return larktest::runAsync(io, resolver.resolve(h)); }
  std::optional<DeviceInfo> select(const std::string& udid, const tw::Hello& h) {
    return larktest::runAsync(io, resolver.select(udid, h));
  }
  // Reads the file, not the dictionary in memory, so it shows what was really saved.
  std::optional<DeviceMappingStore::Mappings> saved() const { return mappings.file.load(); }
};

}  // namespace

// The version is split at the dots, empty pieces are dropped, and then pieces that are exactly "0"
// are cut from the end as long as one piece is left. So "18.1.0" becomes 18, 1, 0 and then "18.1",
// and "0.0" keeps its first "0". "18.00" stays as it is because "00" is not "0", and "..." has no
// pieces at all, which gives the same empty text as an absent version.
TEST(NormalizedOSVersion, DropsEmptyPiecesAndTrailingZeros) {
  struct Case {
    std::optional<std::string> version;
    std::string normalized;
  };
  for (const auto& c : std::vector<Case>{{"18.0", "18"},
                                         {"18", "18"},
                                         {"18.0.0", "18"},
                                         {"18.1.0", "18.1"},
                                         {"18..1", "18.1"},
                                         {".18.", "18"},
                                         {"0", "0"},
                                         {"0.0", "0"},
                                         {"18.01", "18.01"},
                                         {"18.0.1", "18.0.1"},
                                         {"18.00", "18.00"},
                                         {"", ""},
                                         {std::nullopt, ""},
                                         {"...", ""}}) {
    EXPECT_EQ(normalizedOSVersion(c.version), c.normalized) << c.version.value_or("(absent)");
  }
}

TEST_F(DeviceResolverTest, AUniqueMatchIsRememberedAndLaterResolvedThroughTheMapping) {
  auto phone = device("U1", "Phone", "iPhone17,1", "18");
  listed({phone, device("U2", "Other", "iPhone16,1", "18.0")});
  // Both versions normalize to "18", so only the model tells the two phones apart. The true marks
  // a match made by this call, as opposed to one read from a mapping.
  EXPECT_EQ(resolve(hello("iPhone17,1", "18.0")), DeviceResolver::Resolution(Resolved{phone, true}));
  auto stored = saved();
  ASSERT_TRUE(stored);
  EXPECT_EQ(
      *stored,
      (DeviceMappingStore::Mappings{
          {"INST-1",
           DeviceMapping{.installationID = "INST-1", .udid = "U1", .deviceName = "Phone", .model = "iPhone17,1"}}}));
  // Same device, but now found through the saved mapping, hence false.
  EXPECT_EQ(resolve(hello("iPhone17,1", "18.0")), DeviceResolver::Resolution(Resolved{phone, false}));
  EXPECT_EQ(list->calls, 2);  // every resolve refreshes
}

TEST_F(DeviceResolverTest, VersionsMatchAfterNormalizing) {
  struct Case {
    std::optional<std::string> device;
    std::string hello;
    bool matches;
  };
  // An absent version and an empty one both normalize to "" and therefore match. "18.10" is not
  // shortened to "18.1", since its last piece is "10" and not "0".
  for (const auto& c : std::vector<Case>{{std::nullopt, "", true},
                                         {"18.0.0", "18", true},
                                         {"18", "18.0", true},
                                         {"18.1", "18.10", false},
                                         {"17.5", "18.0", false},
                                         {std::nullopt, "18", false}}) {
    // Passing no mapping leaves the model and version as the only grounds for a match.
    auto r = DeviceResolver::decide({device("U1", "Phone", "M", c.device)}, std::nullopt, hello("M", c.hello));
    EXPECT_EQ(std::holds_alternative<Resolved>(r), c.matches) << c.device.value_or("(absent)") << " vs " << c.hello;
  }
}

TEST_F(DeviceResolverTest, NoMatchOffersEveryDeviceSameModelFirst) {
  // B has the right model but 17.5 instead of 18.0, so nothing matches. It still moves ahead of A,
  // which was listed first.
  listed({device("A", "Another", "iPad13,18", "18.0"), device("B", "Phone", "M", "17.5")});
  auto r = resolve(hello("M", "18.0"));
  ASSERT_TRUE(std::holds_alternative<Candidates>(r));
  const auto& c = std::get<Candidates>(r);
  EXPECT_EQ(udids(c.candidates), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(c.reason,
            "No device with model M and iOS 18.0 is known to this Mac. Pick yours, or connect it once with a cable.");
  // Offering candidates must not store a guess; a mapping is written once a device has been
  // picked.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(DeviceResolverTest, SeveralMatchesComeFirstThenTheSameModelThenTheRest) {
  // Three groups are expected. C and D match, as "18.0.0" and "18" both normalize like "18.0"; B
  // has the model with an older version; A and E have other models. Within a group the listed
  // order is kept.
  listed({device("A", "A other", "X", "18.0"), device("B", "B old", "M", "17.0"), device("C", "C match", "M", "18.0.0"),
          device("D", "D match", "M", "18"), device("E", "E other", "Y")});
  auto r = resolve(hello("M", "18.0"));
  ASSERT_TRUE(std::holds_alternative<Candidates>(r));
  const auto& c = std::get<Candidates>(r);
  EXPECT_EQ(udids(c.candidates), (std::vector<std::string>{"C", "D", "B", "A", "E"}));
  // The number counts the two matches, not the five candidates offered.
  EXPECT_EQ(c.reason, "2 devices with model M and iOS 18.0 are known to this Mac. Pick yours.");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(DeviceResolverTest, AVisionProFallsBackToAnyVisionPro) {
  auto vision = device("V1", "Vision", "RealityDevice14,1", "1.1");
  listed({device("P", "Phone", "iPhone17,1", "2.0"), vision});
  // Neither the model nor the version of the headset equals the hello's, so the exact match fails.
  // The RealityDevice prefix of the hello then accepts the only headset in the list, and the phone
  // is passed over although its version is 2.0.
  EXPECT_EQ(resolve(hello("RealityDevice15,1", "2.0")), DeviceResolver::Resolution(Resolved{vision, true}));
  EXPECT_EQ(mappings.mapping("INST-1")->udid, "V1");

  // The same model with another version falls back too.
  EXPECT_EQ(DeviceResolver::decide({vision}, std::nullopt, hello("RealityDevice14,1", "2.0")),
            DeviceResolver::Resolution(Resolved{vision, true}));
  // Not for other models, and the prefix counts with its letter case.
  EXPECT_TRUE(
      std::holds_alternative<Candidates>(DeviceResolver::decide({vision}, std::nullopt, hello("iPhone17,1", "1.1"))));
  // Only the letter case of the prefix differs from the hello that succeeded above.
  EXPECT_TRUE(std::holds_alternative<Candidates>(
      DeviceResolver::decide({vision}, std::nullopt, hello("realitydevice14,1", "2.0"))));
}

TEST_F(DeviceResolverTest, TwoVisionProsAreCandidatesOnceEach) {
  listed({device("P", "A phone", "iPhone17,1"), device("V1", "B vision", "RealityDevice14,1", "1.0"),
          device("V2", "C vision", "RealityDevice15,1", "2.0")});
  // No headset has version 3.0, so the fallback applies, and it finds two devices instead of one.
  auto r = resolve(hello("RealityDevice15,1", "3.0"));
  ASSERT_TRUE(std::holds_alternative<Candidates>(r));
  const auto& c = std::get<Candidates>(r);
  // V2 qualifies twice, as a headset and as a device of the hello's own model, but must be listed
  // once. Both headsets rank as matches, so V1 keeps its place before V2.
  EXPECT_EQ(udids(c.candidates), (std::vector<std::string>{"V1", "V2", "P"}));
  // The text quotes the model and version of the hello, even though the two counted devices do not
  // have them both.
  EXPECT_EQ(c.reason, "2 devices with model RealityDevice15,1 and iOS 3.0 are known to this Mac. Pick yours.");
}

TEST_F(DeviceResolverTest, AnEmptyListHasNoCandidates) {
  auto r = resolve(hello("M", "18.0"));
  ASSERT_TRUE(std::holds_alternative<Candidates>(r));
  EXPECT_TRUE(std::get<Candidates>(r).candidates.empty());
  // With no device to pick, the reason says how to make one known instead of asking for a choice.
  EXPECT_EQ(std::get<Candidates>(r).reason,
            "This Mac does not know any devices. Connect the device once with a cable and trust the Mac (a Vision Pro: "
            "pair it in Xcode's Devices window).");
}

TEST_F(DeviceResolverTest, AMappingWinsOverEveryMatchAndSurvivesItsDevice) {
  // The mapping names a device that is not listed, while U1 would be a unique match. Using set()
  // instead of remember() writes no file, so the file check further down tells whether resolve()
  // itself saved.
  mappings.mappings.set({{"INST-1", DeviceMapping{"INST-1", "GONE", "Old name", "iPhone15,2"}}});
  auto phone = device("U1", "Phone", "M", "18.0");
  listed({phone});
  auto r = resolve(hello("M", "18.0"));
  // The device is rebuilt from the mapping's udid, name and model. It counts as paired but not
  // reachable, and what a mapping does not hold stays unknown.
  EXPECT_EQ(r, DeviceResolver::Resolution(Resolved{DeviceInfo{.udid = "GONE",
                                                              .name = "Old name",
                                                              .model = "iPhone15,2",
                                                              .isReachable = false,
                                                              .isWired = std::nullopt,
                                                              .isPaired = true,
                                                              .developerModeEnabled = std::nullopt},
                                                   false}));
  // Nothing is remembered or saved on this path.
  EXPECT_FALSE(std::filesystem::exists(file));

  mappings.mappings.set({{"INST-1", DeviceMapping{"INST-1", "U1", "Old name", "M"}}});
  // Once the mapped device is listed, its live entry is returned, with the name "Phone" and not
  // the mapping's "Old name".
  EXPECT_EQ(resolve(hello("M", "18.0")), DeviceResolver::Resolution(Resolved{phone, false}));
  // Resolving through a mapping does not bring its stored name up to date.
  EXPECT_EQ(mappings.mapping("INST-1")->deviceName, "Old name");
}

TEST_F(DeviceResolverTest, AFailedRefreshResolvesWithTheOldList) {
  listed({device("U1", "Phone", "M", "18.0")});
  // Fills the store while the list still works; the failure scripted next then has an old list to
  // fall back on.
  larktest::runAsync(io, devices.refresh());
  list->always(lark::DevicectlError({"devicectl produced no result."}));
  // The refresh inside resolve() fails, yet U1 is still in the store and matches. The error is
  // left in lastError and does not reach the caller.
  EXPECT_TRUE(std::holds_alternative<Resolved>(resolve(hello("M", "18"))));
  EXPECT_EQ(devices.lastError.get(), "devicectl produced no result.");
}

TEST_F(DeviceResolverTest, SelectLooksInTheCurrentListFirstThenRefreshesOnce) {
  listed({device("U1", "Phone", "M")});
  larktest::runAsync(io, devices.refresh());
  ASSERT_EQ(list->calls, 1);

  // U1 is already in the store, so the call count stays at 1.
  EXPECT_EQ(select("U1", hello("M", "1")), devices.device("U1"));
  EXPECT_EQ(list->calls, 1);
  EXPECT_EQ(saved()->at("INST-1").udid, "U1");

  listed({device("U1", "Phone", "M"), device("U2", "Pad", "P")});
  // U2 is missing from the store's list, which costs one refresh. The pick stands although its
  // model "P" is not the hello's "M".
  EXPECT_EQ(select("U2", hello("M", "1"))->name, "Pad");
  EXPECT_EQ(list->calls, 2);
  // The new pick replaces U1 under the same installation, and the name and model come from the
  // device, not from the hello.
  EXPECT_EQ(saved()->at("INST-1"), (DeviceMapping{"INST-1", "U2", "Pad", "P"}));
}

TEST_F(DeviceResolverTest, SelectingAnUnknownDeviceRemembersNothing) {
  listed({device("U1", "Phone", "M")});
  // The udid is compared with its letter case, so "u1" is missing before and after the single
  // refresh.
  EXPECT_FALSE(select("u1", hello("M", "1")));
  EXPECT_EQ(list->calls, 1);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(mappings.mappings->empty());
}

TEST_F(DeviceResolverTest, RememberedDeviceWithoutRefreshing) {
  // deviceInfo() goes through three states here: no mapping gives nothing, a mapping without a
  // listed device gives a device built from it, and a listed device gives its live entry.
  EXPECT_FALSE(resolver.deviceInfo("INST-1"));
  mappings.remember({"INST-1", "U1", "Mapped name", "M"});
  EXPECT_EQ(resolver.deviceInfo("INST-1"), DeviceResolver::deviceFromMapping({"INST-1", "U1", "Mapped name", "M"}));
  listed({device("U1", "Phone", "M")});
  larktest::runAsync(io, devices.refresh());
  EXPECT_EQ(resolver.deviceInfo("INST-1"), devices.device("U1"));
  // The one read is the explicit refresh above; deviceInfo() itself adds none.
  EXPECT_EQ(list->calls, 1);
}

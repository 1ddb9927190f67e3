/*
 * Checks how Devicectl turns the tool's JSON device list into DeviceInfo values, and how it builds
 * arguments and fallback errors. Entries come in two shapes: a newer one nested under "properties"
 * and an older one with separate hardware, device and connection sections. The tests build such
 * entries by hand, pass them to deviceInfo or, wrapped in a whole document, to devices, and
 * compare the result. Much of the table data settles which shape wins when both are present. No
 * process is started and no state is shared, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include "LarkspireServer/Catalog/Devicectl.hpp"

using lark::Devicectl;
using tw::DeviceInfo;
using Json = nlohmann::json;

namespace {

// Sections not given are empty objects, so a test names just the fields it is about and the rest
// count as missing.
Json newer(Json hardware, Json state = Json::object(), Json software = Json::object(),
           Json connection = Json::object()) {
  return Json{
      {"properties", {{"hardware", hardware}, {"state", state}, {"software", software}, {"connection", connection}}}};
}

// Takes any JSON value as the device list, which lets the malformed cases pass something that is
// no array.
Json document(Json devices) { return Json{{"info", {{"outcome", "success"}}}, {"result", {{"devices", devices}}}}; }

}  // namespace

// In this shape the developer mode is told by a key: an "enabled" entry holding an empty object
// means true. The version sits one level deeper, in "stringValue".
TEST(DeviceList, ReadsTheNewerShapeCompletely) {
  auto entry = newer({{"udid", "U1"},
                      {"platform", "iOS"},
                      {"productType", "iPhone16,1"},
                      {"marketingName", "iPhone 15 Pro"},
                      {"deviceType", "iPhone"},
                      {"reality", "physical"}},
                     {{"name", "Ada's iPhone"}, {"developerModeStatus", {{"enabled", Json::object()}}}},
                     {{"osVersionNumber", {{"stringValue", "17.5.1"}}}},
                     {{"state", "connected"}, {"pairingState", "paired"}, {"transportType", "wired"}});
  EXPECT_EQ(Devicectl::deviceInfo(entry), (DeviceInfo{.udid = "U1",
                                                      .name = "Ada's iPhone",
                                                      .model = "iPhone16,1",
                                                      .marketingName = "iPhone 15 Pro",
                                                      .osVersion = "17.5.1",
                                                      .deviceType = "iPhone",
                                                      .isReachable = true,
                                                      .isWired = true,
                                                      .isPaired = true,
                                                      .developerModeEnabled = true}));
}

// Here the version and the developer mode are plain strings. The tunnel is "disconnected", yet the
// device counts as reachable; it is not wired because its transport is the local network.
TEST(DeviceList, ReadsTheOlderShapeCompletely) {
  Json entry = {
      {"hardwareProperties",
       {{"udid", "U2"},
        {"platform", "xrOS"},
        {"productType", "RealityDevice14,1"},
        {"marketingName", "Apple Vision Pro"},
        {"deviceType", "appleVision"}}},
      {"deviceProperties", {{"name", "Vision"}, {"osVersionNumber", "1.2"}, {"developerModeStatus", "disabled"}}},
      {"connectionProperties",
       {{"tunnelState", "disconnected"}, {"pairingState", "paired"}, {"transportType", "localNetwork"}}}};
  EXPECT_EQ(Devicectl::deviceInfo(entry), (DeviceInfo{.udid = "U2",
                                                      .name = "Vision",
                                                      .model = "RealityDevice14,1",
                                                      .marketingName = "Apple Vision Pro",
                                                      .osVersion = "1.2",
                                                      .deviceType = "appleVision",
                                                      .isReachable = true,
                                                      .isWired = false,
                                                      .isPaired = true,
                                                      .developerModeEnabled = false}));
}

// An entry needs a udid string and a platform spelled exactly iOS, visionOS or xrOS among the
// names tried here, and must not be marked as simulated. An entry that says nothing about
// "reality" is kept. When "properties" is no object, the older sections are read instead.
TEST(DeviceList, LeavesOutSimulatorsOtherPlatformsAndEntriesWithoutUdid) {
  struct Case {
    const char* what;
    Json entry;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"iOS", newer({{"udid", "U"}, {"platform", "iOS"}}), true},
      {"visionOS", newer({{"udid", "U"}, {"platform", "visionOS"}}), true},
      {"xrOS (older)", Json{{"hardwareProperties", {{"udid", "U"}, {"platform", "xrOS"}}}}, true},
      {"simulated iOS", newer({{"udid", "U"}, {"platform", "iOS"}, {"reality", "simulated"}}), false},
      {"simulated (older)",
       Json{{"hardwareProperties", {{"udid", "U"}, {"platform", "iOS"}, {"reality", "simulated"}}}}, false},
      {"macOS", newer({{"udid", "U"}, {"platform", "macOS"}}), false},
      {"lower-case ios", newer({{"udid", "U"}, {"platform", "ios"}}), false},
      {"no platform", newer({{"udid", "U"}}), false},
      {"no udid", newer({{"platform", "iOS"}}), false},
      // The newer place has the key, so its number wins over the older string.
      {"numeric udid",
       Json{{"properties", {{"hardware", {{"udid", 5}, {"platform", "iOS"}}}}},
            {"hardwareProperties", {{"udid", "U"}}}},
       false},
      {"properties not an object",
       Json{{"properties", 3}, {"hardwareProperties", {{"udid", "U"}, {"platform", "iOS"}}}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(Devicectl::deviceInfo(c.entry).has_value(), c.kept) << c.what;
}

// Name and model get placeholder texts, while the other descriptive fields stay empty, so a caller
// can tell an absent value from a reported one.
TEST(DeviceList, MissingNameAndModelHaveDefaultsAndOptionalsStayAbsent) {
  auto d = Devicectl::deviceInfo(newer({{"udid", "U"}, {"platform", "iOS"}}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "Unknown device");
  EXPECT_EQ(d->model, "unknown");
  EXPECT_FALSE(d->marketingName);
  EXPECT_FALSE(d->osVersion);
  EXPECT_FALSE(d->deviceType);
  EXPECT_FALSE(d->isReachable);
  EXPECT_EQ(d->isWired, false);
  EXPECT_FALSE(d->isPaired);
  // This is an optional, so the check passes when it holds no value; a stored false would fail it.
  EXPECT_FALSE(d->developerModeEnabled);
}

// A state string other than "unavailable" makes the device reachable in these rows, even
// "disconnected". A missing or numeric state does not. Wired needs both a reachable device and the
// wired transport: "unavailable" with "wired" gives false for both.
TEST(DeviceList, ReachabilityAndTransport) {
  struct Case {
    Json connection;
    bool reachable;
    bool wired;
  };
  for (const auto& c : std::vector<Case>{{{{"state", "unavailable"}, {"transportType", "wired"}}, false, false},
                                         {{{"state", "connected"}, {"transportType", "wired"}}, true, true},
                                         {{{"state", "disconnected"}, {"transportType", "localNetwork"}}, true, false},
                                         {{{"state", "connected"}}, true, false},
                                         {{{"transportType", "wired"}}, false, false},
                                         {{{"state", 1}, {"transportType", "wired"}}, false, false}}) {
    // Empty braces become JSON null here, not an empty object, so state and software are also
    // tried as sections of the wrong type.
    auto d = Devicectl::deviceInfo(newer({{"udid", "U"}, {"platform", "iOS"}}, {}, {}, c.connection));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->isReachable, c.reachable) << c.connection.dump();
    EXPECT_EQ(d->isWired, c.wired) << c.connection.dump();
  }
}

// In the newer shape the presence of a key decides, not its value: {"enabled": false, "disabled":
// 1} gives true, because "enabled" is there and goes first. In the older shape the string
// "enabled" gives true, while "disabled" and "unknown" give false.
TEST(DeviceList, DeveloperModeFromEitherShape) {
  struct Case {
    Json entryExtras;  // merged into a minimal newer-shape entry
    std::optional<bool> expected;
  };
  auto base = [] { return newer({{"udid", "U"}, {"platform", "iOS"}}); };
  const std::vector<Case> cases = {
      {{{"properties", {{"state", {{"developerModeStatus", {{"disabled", Json::object()}}}}}}}}, false},
      {{{"properties", {{"state", {{"developerModeStatus", {{"enabled", false}, {"disabled", 1}}}}}}}}, true},
      {{{"properties", {{"state", {{"developerModeStatus", Json::object()}}}}}}, std::nullopt},
      // The newer status wins even when it says nothing.
      {{{"properties", {{"state", {{"developerModeStatus", Json::object()}}}}},
        {"deviceProperties", {{"developerModeStatus", "enabled"}}}},
       std::nullopt},
      {{{"deviceProperties", {{"developerModeStatus", "enabled"}}}}, true},
      {{{"deviceProperties", {{"developerModeStatus", "disabled"}}}}, false},
      {{{"deviceProperties", {{"developerModeStatus", "unknown"}}}}, false},
      // A newer status that is no object falls back to the older string.
      {{{"properties", {{"state", {{"developerModeStatus", "enabled"}}}}},
        {"deviceProperties", {{"developerModeStatus", "disabled"}}}},
       false},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto entry = base();
    // Objects are merged key by key at each level, so the extras add to the base entry instead of
    // replacing its whole "properties". An empty object changes nothing, which makes the last row
    // the case without a status.
    entry.merge_patch(c.entryExtras);
    // Written again after the merge, so whatever a row brings in, the entry still has the udid and
    // platform without which deviceInfo returns nothing.
    entry["properties"]["hardware"] = {{"udid", "U"}, {"platform", "iOS"}};
    auto d = Devicectl::deviceInfo(entry);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->developerModeEnabled, c.expected) << entry.dump();
  }
}

// The newer version counts only when "stringValue" holds a string. A bare "18.0" or the number 18
// gives way to the older 17.0. This differs from the udid, where a newer value of the wrong type
// still hides the older one.
TEST(DeviceList, VersionFallsBackUnlessTheNewerHoldsAString) {
  struct Case {
    Json software;
    std::optional<std::string> expected;
  };
  for (const auto& c : std::vector<Case>{{{{"osVersionNumber", {{"stringValue", "18.0"}}}}, "18.0"},
                                         {{{"osVersionNumber", "18.0"}}, "17.0"},
                                         {{{"osVersionNumber", {{"stringValue", 18}}}}, "17.0"},
                                         {Json::object(), "17.0"}}) {
    auto entry = newer({{"udid", "U"}, {"platform", "iOS"}}, {}, c.software);
    entry["deviceProperties"] = {{"osVersionNumber", "17.0"}};
    auto d = Devicectl::deviceInfo(entry);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->osVersion, c.expected) << c.software.dump();
  }
}

// The choice is made for each key, not for the whole entry. The newer hardware has no marketing
// name, so the older one is used, and with no newer connection section the tunnel and pairing
// states come from the older one.
TEST(DeviceList, NewerFieldsWinKeyByKeyAndOthersComeFromTheOlderShape) {
  Json entry = {{"properties",
                 {{"hardware", {{"udid", "U"}, {"platform", "iOS"}, {"productType", nullptr}}},
                  {"state", {{"name", "New name"}}}}},
                {"hardwareProperties", {{"productType", "iPhone9,9"}, {"marketingName", "Old marketing"}}},
                {"deviceProperties", {{"name", "Old name"}}},
                {"connectionProperties", {{"tunnelState", "connected"}, {"pairingState", "paired"}}}};
  auto d = Devicectl::deviceInfo(entry);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "New name");
  EXPECT_EQ(d->model, "unknown");  // null in the newer place hides the older value
  EXPECT_EQ(d->marketingName, "Old marketing");
  EXPECT_TRUE(d->isReachable);
  EXPECT_TRUE(d->isPaired);
}

TEST(DeviceList, MalformedListsGiveNoDevices) {
  auto device = newer({{"udid", "U"}, {"platform", "iOS"}});
  // Shows first that the device is listed when alone, so the empty results below are due to the
  // malformed documents.
  EXPECT_EQ(Devicectl::devices(document(Json::array({device}))).size(), 1u);
  // One element that is no object empties the whole list: the number 5 beside a good device leaves
  // no devices at all, not one. A missing or wrongly typed level above the list gives the same
  // result without an exception.
  for (const auto& doc :
       std::vector<Json>{document(Json::array({device, 5})), document(Json::object()),
                         Json{{"result", {{"devices", nullptr}}}}, Json{{"result", Json::array()}}, Json::object()})
    EXPECT_TRUE(Devicectl::devices(doc).empty()) << doc.dump();
}

// Digits compare as numbers, so iPad 9 comes before iPad 10, and case is ignored, so B, C and F
// are equal and stay in the order listed. Apple Vision Pro goes first and iPhone last, which gives
// D, B, C, F, A, E.
TEST(DeviceList, SortsByNameLikeAFileBrowserAndKeepsTheToolOrderOfEqualNames) {
  std::vector<std::pair<std::string, std::string>> listed = {
      {"A", "iPad 10"}, {"B", "iPad 9"}, {"C", "ipad 9"}, {"D", "Apple Vision Pro"}, {"E", "iPhone"}, {"F", "iPad 9"}};
  Json devices = Json::array();
  for (const auto& [udid, name] : listed)
    devices.push_back(newer({{"udid", udid}, {"platform", "iOS"}}, {{"name", name}}));
  std::vector<std::string> order;
  for (const auto& d : Devicectl::devices(document(devices))) order.push_back(d.udid);
  EXPECT_EQ(order, (std::vector<std::string>{"D", "B", "C", "F", "A", "E"}));
}

// Each argument is an element of its own, so the space in the app's path needs no quoting.
TEST(DeviceList, InvocationArguments) {
  EXPECT_EQ(Devicectl::installArguments("U1", "/w/My App.app"),
            (std::vector<std::string>{"device", "install", "app", "--device", "U1", "/w/My App.app"}));
  EXPECT_EQ(Devicectl::launchArguments("U1", "com.example.app"),
            (std::vector<std::string>{"device", "process", "launch", "--device", "U1", "--terminate-existing",
                                      "com.example.app"}));
}

TEST(DeviceList, OutputFallbackKeepsTheLastFiveNonBlankLines) {
  // Three non-blank error lines, six output lines of which two are blank.
  std::vector<std::string> err = {"e1", "e2", "e3"};
  std::vector<std::string> out = {"o1", "  \t ", "o2", "", "o3", "o4"};
  // Errors go before output, and blank lines are dropped before counting. That leaves e1, e2, e3,
  // o1, o2, o3 and o4; the last five of these seven start at e3.
  EXPECT_EQ(Devicectl::failureFromOutput(err, out).messages, (std::vector<std::string>{"e3", "o1", "o2", "o3", "o4"}));
  // Kept lines are not trimmed; a no-break space counts as blank, a carriage return does not.
  EXPECT_EQ(Devicectl::failureFromOutput({"  padded  ", "\xC2\xA0"}, {"\r"}).messages,
            (std::vector<std::string>{"  padded  ", "\r"}));
  // With no lines, or none but blank ones, a fixed message takes their place, so the error has a
  // text to show.
  for (const auto& lines : std::vector<std::vector<std::string>>{{}, {" ", "\t", ""}})
    EXPECT_EQ(Devicectl::failureFromOutput(lines, lines).messages,
              std::vector<std::string>{"devicectl produced no result."});
  // Plain output carries no structured error, so code, domain and descriptions stay empty even
  // when a line was kept.
  auto e = Devicectl::failureFromOutput({"only"}, {});
  EXPECT_FALSE(e.code);
  EXPECT_FALSE(e.domain);
  EXPECT_TRUE(e.codeDescriptions.empty());
}

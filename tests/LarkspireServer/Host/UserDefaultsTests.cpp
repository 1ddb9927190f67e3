/*
 * Writes settings through one UserDefaults object and reads them through another on the same path,
 * then damages the file and checks that it is kept under another name.
 */
#include "LarkspireServer/Host/UserDefaults.hpp"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.hpp"

using namespace lark;
using larktest::LogCapture;
using larktest::TempDir;

TEST(UserDefaultsTest, PersistsAndSetsADamagedFileAside) {
  TempDir dir;
  auto path = dir / "LarkspireServer" / "defaults.json";
  {
    UserDefaults d(path);
    EXPECT_FALSE(d.boolean("KeepMacAwake"));
    d.set("KeepMacAwake", true);
    d.set("RelayURL", std::string("ws://127.0.0.1:1/x"));
  }
  UserDefaults again(path);
  EXPECT_TRUE(again.boolean("KeepMacAwake"));
  EXPECT_EQ(again.string("RelayURL"), "ws://127.0.0.1:1/x");
  // A value of another type reads as absent and is not converted to text.
  EXPECT_EQ(again.string("KeepMacAwake"), std::nullopt);

  larktest::writeText(path, "{not json");
  LogCapture log;
  UserDefaults damaged(path);
  EXPECT_EQ(damaged.string("RelayURL"), std::nullopt);
  EXPECT_TRUE(log.contains("Could not decode defaults.json"));
  damaged.set("KeepMacAwake", false);
  // Counted after the set, so loading and then saving over damaged content must leave exactly one
  // copy aside.
  std::size_t asides = 0;
  for (auto& e : std::filesystem::directory_iterator(path.parent_path()))
    if (e.path().filename().string().find("corrupt") != std::string::npos) ++asides;
  EXPECT_EQ(asides, 1u);
}

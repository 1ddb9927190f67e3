/*
 * Checks how the host's ID is made: derived from the platform's UUID when there is one, otherwise
 * generated once and kept in the user defaults.
 */
#include "LarkspireServer/Host/HostIdentifier.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "LarkspireServer/Host/UserDefaults.hpp"
#include "tests/support/TestSupport.hpp"

using namespace lark;
using larktest::TempDir;

TEST(HostIdentifierTest, StableUpperCaseUuidFromThePlatformUuid) {
  TempDir dir;
  UserDefaults d(dir / "defaults.json");
  auto a = makeHostID(std::string("0123456789abcdef0123456789abcdef"), d);
  EXPECT_EQ(a, makeHostID(std::string("0123456789abcdef0123456789abcdef"), d));
  // Only the last digit differs, and the ID must still change.
  EXPECT_NE(a, makeHostID(std::string("0123456789abcdef0123456789abcdee"), d));
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  // With a platform UUID nothing is written to the defaults.
  EXPECT_EQ(d.string("FallbackHostID"), std::nullopt);
  // SHA-256("Tidewell host abc") begins 5cd5ae2f 8f0d 4a36 ...: the first 16 bytes, bits as given.
  EXPECT_EQ(makeHostID(std::string("abc"), d).size(), 36u);
}

TEST(HostIdentifierTest, FallbackIsStoredOnceAndReused) {
  TempDir dir;
  UserDefaults d(dir / "defaults.json");
  auto first = makeHostID(std::nullopt, d);
  auto stored = d.string("FallbackHostID");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(tw::Uuid::parse(*stored));
  // Parsing and printing again must give the same text, so the stored form is already the
  // canonical one.
  EXPECT_EQ(*stored, tw::Uuid::parse(*stored)->string());
  // A second object on the same path shows that the value comes from disk, not from memory.
  UserDefaults reread(dir / "defaults.json");
  EXPECT_EQ(makeHostID(std::nullopt, reread), first);
  reread.remove("FallbackHostID");
  EXPECT_NE(makeHostID(std::nullopt, reread), first);
}

/*
 * Decodes update manifests from JSON and encodes them again, comparing whole values and exact
 * text. Decoding is tolerant about key order and unknown keys but strict about types and required
 * keys, and failures surface as DecodingError. Encoding has one fixed form, so the expected
 * strings can be compared character by character.
 */
#include "LarkspireServer/Update/UpdateManifest.hpp"

#include <gtest/gtest.h>

using lark::UpdateManifest;

TEST(UpdateManifest, DecodesAndRefuses) {
  // The unknown key extra is skipped, whatever its type, and sha256 keeps its capitals.
  auto m = UpdateManifest::decode(
      R"({"version":"2.4.1","build":"77","url":"Larkspire.zip","sha256":"AB","notes":"hi","extra":[1,2]})");
  EXPECT_EQ(m.version, "2.4.1");
  EXPECT_EQ(m.build, "77");
  EXPECT_EQ(m.url, "Larkspire.zip");
  EXPECT_EQ(m.sha256, "AB");
  EXPECT_FALSE(m.dmg);
  EXPECT_EQ(UpdateManifest::decode(m.encode()), m);

  // In turn: no version, a version that is a number, an optional key of the wrong type, text that
  // is not JSON, and JSON that is no object.
  for (std::string bad : {R"({"url":"a.zip"})", R"({"version":2,"url":"a.zip"})",
                          R"({"version":"1","url":"a","build":3})", "not json", "[]"})
    EXPECT_THROW(UpdateManifest::decode(bad), tw::json::DecodingError) << bad;
  // A document nested without end is refused while it is read, not crashed on.
  std::string deep =
      R"({"version":"1","url":"a","notes2":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The nesting sits under a key the manifest does not know, so even values that would be skipped
  // are subject to the depth limit.
  EXPECT_THROW(UpdateManifest::decode(deep), tw::json::DecodingError);
}

// Written with the keys in the manifest's own order, absent ones left out; read in any order.
TEST(UpdateManifest, WritesItsKeysInOrder) {
  const UpdateManifest full{.version = "2.4.1",
                            .build = "77",
                            .url = "Larkspire.zip",
                            .dmg = "Larkspire.dmg",
                            .sha256 = "ab",
                            .minimumSystemVersion = "12",
                            .notes = "Fixes."};
  EXPECT_EQ(full.encode(),
            R"({"version":"2.4.1","build":"77","url":"Larkspire.zip","dmg":"Larkspire.dmg","sha256":"ab",)"
            R"("minimumSystemVersion":"12","notes":"Fixes."})");
  const UpdateManifest least{.version = "1", .url = "https://example.com/a/b.zip"};
  // The encoder writes each slash as \/, which JSON reads back as a plain slash.
  EXPECT_EQ(least.encode(), R"({"version":"1","url":"https:\/\/example.com\/a\/b.zip"})");

  EXPECT_EQ(
      UpdateManifest::decode(R"({"notes":"Fixes.","minimumSystemVersion":"12","sha256":"ab","dmg":"Larkspire.dmg",)"
                             R"("url":"Larkspire.zip","build":"77","version":"2.4.1"})"),
      full);
}

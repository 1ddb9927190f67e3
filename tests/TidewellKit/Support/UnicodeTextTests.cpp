/*
 * Checks text functions that work on characters as a reader sees them, not on bytes or code
 * points: a letter with its combining marks is one character, and counting, clipping and prefix
 * tests must keep it whole.
 */
#include <gtest/gtest.h>

#include "TidewellKit/Support/UnicodeText.hpp"

namespace tw::unicode {
namespace {

TEST(UnicodeText, CharacterCounts) {
  struct Case {
    std::string text;
    std::size_t count;
  };
  // CR LF counts as one, so "a\r\nb" gives 3. Four regional indicators pair up into 2 flags,
  // U+200D joins three people into 1 character, and each ill-formed byte counts by itself.
  for (const auto& c : std::vector<Case>{{"", 0},
                                         {"abc", 3},
                                         {"a\r\nb", 3},
                                         {"Caf\u00E9", 4},
                                         {"Cafe\u0301", 4},
                                         {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2},
                                         {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},
                                         {"\xFF\xFE", 2}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(characterCount(c.text), c.count);
  }
}

TEST(UnicodeText, ClippingNeverSplitsACharacter) {
  EXPECT_EQ(clipped("abcdef", 6), "abcdef");
  // The ellipsis counts towards the limit: seven characters at limit 6 keep five and add U+2026.
  EXPECT_EQ(clipped("abcdefg", 6), "abcde\u2026");
  EXPECT_EQ(clipped("e\u0301e\u0301e\u0301e\u0301", 3), "e\u0301e\u0301\u2026");
  EXPECT_EQ(clipped("e\u0301e\u0301e\u0301", 3), "e\u0301e\u0301e\u0301");
  // Ill-formed bytes stay as they were.
  EXPECT_EQ(clipped("\xFF"
                    "abc\xFF",
                    3),
            "\xFF"
            "a\u2026");
}

TEST(UnicodeText, PrefixesAndFirstCharacters) {
  EXPECT_TRUE(hasCharacterPrefix("error: x", "error: "));
  EXPECT_TRUE(hasCharacterPrefix("Cloning x\u00E9", "Cloning "));
  EXPECT_FALSE(hasCharacterPrefix("Cloning\u0301 x", "Cloning"));  // the g takes the mark
  EXPECT_FALSE(hasCharacterPrefix("Clo", "Cloning"));
  EXPECT_TRUE(firstCharacterIsWhitespace("\u3000x"));
  EXPECT_TRUE(firstCharacterIsWhitespace("\u2028"));
  EXPECT_FALSE(firstCharacterIsWhitespace("x "));
  EXPECT_FALSE(firstCharacterIsWhitespace(""));
  EXPECT_TRUE(firstCharacterIsASCIICapital("Ld x"));
  EXPECT_FALSE(firstCharacterIsASCIICapital("L\u0308d"));
  EXPECT_FALSE(firstCharacterIsASCIICapital("\u00C9t"));
}

TEST(UnicodeText, CaseFolding) {
  EXPECT_EQ(foldedCase("Developer MODE"), "developer mode");
  EXPECT_EQ(foldedCase("STRASSE Stra\u00DFe"), "strasse strasse");
}

}  // namespace
}  // namespace tw::unicode

#include <gtest/gtest.h>

#include "TidewellKit/Support/Types.hpp"

TEST(TrimSpacesAndTabs, TakesOnlySpacesAndTabsFromTheEnds) {
  struct Case {
    std::string_view text, trimmed;
  };
  const Case cases[] = {
      {" \twss://relay.test \t", "wss://relay.test"},
      {"a b\tc", "a b\tc"},                // inside, nothing goes
      {"iCloud.a.b\n", "iCloud.a.b\n"},    // a line break is part of the value
      {"\n iCloud.a.b", "\n iCloud.a.b"},  // and holds the spaces behind it
      {"\u00A0x\u00A0", "\u00A0x\u00A0"},  // other white space stays
      {" \t \t", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tw::trimSpacesAndTabs(c.text), c.trimmed) << '"' << c.text << '"';
}

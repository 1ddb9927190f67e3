/*
 * Pins the text that fileSize returns for a byte count, from zero and negative values up to
 * terabytes.
 */
#include "TidewellKit/Support/ByteCountFormatter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

TEST(ByteCountFormatter, FileSizeTexts) {
  // Units are decimal: KB is rounded to whole numbers, MB to one decimal and GB to two. Rounding
  // can carry upwards, so 999'500 becomes 1 MB, not 1000 KB.
  const std::vector<std::pair<std::int64_t, std::string>> cases{
      {0, "Zero KB"},
      {1, "1 byte"},
      {2, "2 bytes"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1499, "1 KB"},
      {1500, "2 KB"},
      {532'000, "532 KB"},
      {999'499, "999 KB"},
      {999'500, "1 MB"},
      {1'000'000, "1 MB"},
      {1'250'000, "1.3 MB"},
      {12'345'678, "12.3 MB"},
      {999'960'000, "1 GB"},
      {1'000'000'000, "1 GB"},
      {1'200'000'000, "1.2 GB"},
      {1'234'567'890, "1.23 GB"},
      {4'500'000'000'000, "4.5 TB"},
      {-2, "-2 bytes"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(tw::ByteCountFormatter::fileSize(bytes), text) << bytes;
}

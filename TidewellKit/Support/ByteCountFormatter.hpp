#pragma once
#include <cstdint>
#include <string>

namespace tw {

// Byte counts as file sizes are shown to the user: decimal units (1 KB = 1000 bytes), whole
// kilobytes, one decimal for megabytes, two from gigabytes on, trailing zeros dropped, and zero
// spelled out: "Zero KB", "1 byte", "532 bytes", "18 KB", "12.3 MB", "1.25 GB".
struct ByteCountFormatter {
  static std::string fileSize(std::int64_t bytes);
};

}  // namespace tw

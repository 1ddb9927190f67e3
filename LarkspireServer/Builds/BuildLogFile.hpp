#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>

#include "TidewellKit/Support/Types.hpp"

namespace lark {

// One build log on disk.
struct BuildLogFile {
  // The date of a log whose modification date cannot be read: older than any real file.
  static constexpr tw::Date distantPast = tw::Date::min();

  std::filesystem::path url;
  tw::Date date = distantPast;
  std::int64_t size = 0;

  friend bool operator==(const BuildLogFile&, const BuildLogFile&) = default;
};

}  // namespace lark

template <>
struct std::hash<lark::BuildLogFile> {
  std::size_t operator()(const lark::BuildLogFile& f) const noexcept {
    std::size_t h = std::filesystem::hash_value(f.url);
    h = h * 31 + std::hash<tw::Date::rep>{}(f.date.time_since_epoch().count());
    h = h * 31 + std::hash<std::int64_t>{}(f.size);
    return h;
  }
};

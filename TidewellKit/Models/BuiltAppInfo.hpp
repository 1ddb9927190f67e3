#pragma once
#include <optional>
#include <string>
#include <vector>

#include "TidewellKit/Support/Hash.hpp"
#include "TidewellKit/Support/Json.hpp"

namespace tw {

// The identity of a built app, read from its Info.plist.
struct BuiltAppInfo {
  std::string bundleID;
  std::string version;
  std::string build;
  std::string name;
  std::optional<std::vector<std::string>> urlSchemes;  // absent differs from empty

  bool operator==(const BuiltAppInfo&) const = default;
};

}  // namespace tw

template <>
struct tw::json::Record<tw::BuiltAppInfo> {
  using T = tw::BuiltAppInfo;
  static constexpr auto fields =
      std::make_tuple(field("bundleID", &T::bundleID), field("version", &T::version), field("build", &T::build),
                      field("name", &T::name), field("urlSchemes", &T::urlSchemes));
};

TW_STD_HASH(tw::BuiltAppInfo)

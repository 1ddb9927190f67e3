#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "TidewellKit/Support/Json.hpp"

namespace lark {

// The update manifest the vendor publishes (latest.json): one JSON object. Unknown keys are
// ignored; a missing required key or a mistyped value fails the whole document.
struct UpdateManifest {
  std::string version;                              // dotted marketing version
  std::optional<std::string> build;                 // build number
  std::string url;                                  // the zip, absolute or relative to the manifest
  std::optional<std::string> dmg;                   // a download by hand, absolute or relative
  std::optional<std::string> sha256;                // hexadecimal, either case
  std::optional<std::string> minimumSystemVersion;  // oldest system version the release runs on
  std::optional<std::string> notes;

  // Decodes outside bytes with the nesting limit of the JSON reader; fails with
  // tw::json::DecodingError.
  static UpdateManifest decode(std::string_view body);
  // Compact, with the keys in the order above (absent ones left out), as the platform writes JSON.
  std::string encode() const;

  friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;
};

}  // namespace lark

template <>
struct tw::json::Record<lark::UpdateManifest> {
  using M = lark::UpdateManifest;
  static constexpr auto fields = std::make_tuple(
      field("version", &M::version), field("build", &M::build), field("url", &M::url), field("dmg", &M::dmg),
      field("sha256", &M::sha256), field("minimumSystemVersion", &M::minimumSystemVersion), field("notes", &M::notes));
};

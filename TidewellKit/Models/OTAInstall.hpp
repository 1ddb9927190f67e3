#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// The fixed parts of an over-the-air install: where the phone app serves the downloaded .ipa, the
// install page of the product web site, and the itms-services link that leads the installer there.
struct OTAInstall {
  static constexpr std::uint16_t localPort = 4815;
  static constexpr std::string_view localIPAPath = "/app.ipa";
  // "http://127.0.0.1:4815/app.ipa"
  static const std::string& localIPAURL();
  // The product web site's address followed by "/install".
  static const std::string& manifestURL();

  // The install page for one app: manifestURL + "?identifier=" + id + "&name=" + name, both encoded.
  static std::string manifestURL(std::string_view bundleID, std::string_view name);
  // "itms-services://?action=download-manifest&url=" + the install page, encoded once more; absent
  // when the text is not a valid URL.
  static std::optional<std::string> installLink(std::string_view bundleID, std::string_view name);

  // Percent-escapes every UTF-8 byte outside the RFC 3986 unreserved set, hex in upper case.
  static std::string queryEncoded(std::string_view text);
};

}  // namespace tw

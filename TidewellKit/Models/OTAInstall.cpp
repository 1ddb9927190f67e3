/*
 * Assembles the addresses of an over-the-air install. The app's id and name are escaped into the
 * install page's query, and that whole address is escaped again as one parameter of the
 * itms-services link, which is returned only if it parses.
 */
#include "TidewellKit/Models/OTAInstall.hpp"

#include <boost/url/parse.hpp>

#include "BuildConfig.hpp"

namespace tw {

const std::string& OTAInstall::localIPAURL() {
  static const std::string url = "http://127.0.0.1:" + std::to_string(localPort) + std::string(localIPAPath);
  return url;
}

const std::string& OTAInstall::manifestURL() {
  static const std::string url = std::string(build_config::productWebsite) + "/install";
  return url;
}

std::string OTAInstall::queryEncoded(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Unsigned, because a byte from 0x80 up could be negative as a plain char and the shift below
  // would then give a negative index.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string OTAInstall::manifestURL(std::string_view bundleID, std::string_view name) {
  return manifestURL() + "?identifier=" + queryEncoded(bundleID) + "&name=" + queryEncoded(name);
}

std::optional<std::string> OTAInstall::installLink(std::string_view bundleID, std::string_view name) {
  // The second escape keeps the page's own "&" and "=" out of the outer query: a space in the name
  // is "%20" in the page address and "%2520" in the link.
  std::string link = "itms-services://?action=download-manifest&url=" + queryEncoded(manifestURL(bundleID, name));
  if (!boost::urls::parse_absolute_uri(link)) return std::nullopt;
  return link;
}

}  // namespace tw

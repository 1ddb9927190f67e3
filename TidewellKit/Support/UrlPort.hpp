#pragma once
#include <boost/url/url_view.hpp>

namespace tw {

// Whether an address from a setting, a bundle or a manifest names no port, or a port of 1 to 65535
// in decimal digits alone that ends its authority. Boost.URL reads "https://h:/x" as an empty port
// and "https://h:12ab/x" as port 12 followed by the path "ab/x"; neither is an address anyone meant.
bool hasUsablePort(boost::urls::url_view url);

}  // namespace tw

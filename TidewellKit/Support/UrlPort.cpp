#include "TidewellKit/Support/UrlPort.hpp"

namespace tw {

bool hasUsablePort(boost::urls::url_view url) {
  if (!url.has_port()) return true;
  const auto port = url.port();
  if (port.empty()) return false;
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  if (value == 0) return false;
  // After an authority the path is empty or begins with "/"; anything else is the rest of the port.
  const auto path = url.encoded_path();
  return path.empty() || path.front() == '/';
}

}  // namespace tw

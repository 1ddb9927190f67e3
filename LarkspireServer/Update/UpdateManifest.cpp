#include "LarkspireServer/Update/UpdateManifest.hpp"

namespace lark {

UpdateManifest UpdateManifest::decode(std::string_view body) {
  return tw::json::platformDefaultDecoder().decode<UpdateManifest>(body);
}

std::string UpdateManifest::encode() const { return tw::json::platformDefaultEncoder().encode(*this); }

}  // namespace lark

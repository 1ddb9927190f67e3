/*
 * Reduces toolchain, relay and cloud states to at most one warning text each; an empty optional
 * means no warning.
 */
#include "LarkspireServer/MenuBar/Model/ProblemRows.hpp"

namespace lark {

std::optional<std::string> toolchainProblem(const std::optional<std::vector<std::string>>& problems) {
  if (!problems || problems->empty()) return std::nullopt;
  return problems->front();
}

std::optional<std::string> relayProblem(const RelayInput& relay) {
  switch (relay.kind) {
    case RelayStateKind::notConfigured: return "No relay server is configured (RELAY_URL in Config/Tidewell.xcconfig).";
    case RelayStateKind::failed: return "The relay server cannot be reached: " + relay.failureText;
    case RelayStateKind::stopped:
    case RelayStateKind::connecting:
    case RelayStateKind::connected: break;
  }
  // Reached when stopped, connecting or connected, so a push error shows even on a working
  // connection. The two cases above return first and hide it.
  return relay.pushError;
}

std::optional<std::string> cloudProblem(const CloudInput& cloud) {
  if (cloud.kind == CloudStateKind::disabled || cloud.kind == CloudStateKind::failed) return cloud.text;
  return std::nullopt;
}

}  // namespace lark

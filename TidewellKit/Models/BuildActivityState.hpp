#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "TidewellKit/Models/BuildPhase.hpp"
#include "TidewellKit/Models/BuildRequestStatus.hpp"
#include "TidewellKit/Support/Hash.hpp"
#include "TidewellKit/Support/Json.hpp"

namespace tw {


// The content of a device's Live Activity for one build. A push carries only a placeholder whose
// `sealed` holds the full state sealed with the pair key; the device opens it with
// RelayPushPayload::openedActivityState() (the sealing lives in Relay).
struct BuildActivityState {
  BuildPhase phase = BuildPhase::unknown;
  std::optional<double> progress;
  std::string detail;
  std::optional<std::int64_t> queuePosition;
  std::optional<DeployMode> deployMode;
  std::optional<std::string> errorSummary;
  std::optional<std::string> appName;
  std::optional<double> finishedAt;  // seconds since 1970
  std::optional<std::string> sealed;
  std::optional<double> downloadProgress;  // the device's own download; the Mac never sets it

  BuildActivityState() = default;
  BuildActivityState(BuildPhase phase, std::optional<double> progress, std::string detail,
                     std::optional<std::int64_t> queuePosition = std::nullopt,
                     std::optional<DeployMode> deployMode = std::nullopt,
                     std::optional<std::string> errorSummary = std::nullopt,
                     std::optional<std::string> appName = std::nullopt,
                     std::optional<double> finishedAt = std::nullopt);
  explicit BuildActivityState(const BuildRequestStatus& status);

  // The placeholder: phase unknown, empty detail, nothing but `sealed`.
  static BuildActivityState placeholder(std::string sealed);

  bool isAwaitingDownload() const { return phase == BuildPhase::succeeded && deployMode == DeployMode::remote; }

  bool operator==(const BuildActivityState&) const = default;
};

}  // namespace tw

// Lenient: every key may be missing or null; phase falls back to unknown, detail to the empty text;
// a present value of the wrong type fails the whole state.
template <>
struct tw::json::Codec<tw::BuildActivityState> {
  static Json encode(const tw::BuildActivityState& value, const Context& ctx);
  static tw::BuildActivityState decode(const Json& j, const Context& ctx, const Path& path);
};

template <>
struct tw::Hasher<tw::BuildActivityState> {
  std::size_t operator()(const tw::BuildActivityState& s) const noexcept {
    return hashFields(s.phase, s.progress, s.detail, s.queuePosition, s.deployMode, s.errorSummary, s.appName,
                      s.finishedAt, s.sealed, s.downloadProgress);
  }
};

TW_STD_HASH(tw::BuildActivityState)

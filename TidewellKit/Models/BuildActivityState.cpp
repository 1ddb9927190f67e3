/*
 * Fills a Live Activity state from separate values, from a build's request status or as a sealed
 * placeholder, and converts it to and from JSON. The encoder leaves out empty optionals and the
 * decoder reads a missing key as empty, so the two must use the same key names. A new field needs
 * a line in both, and in the header's Hasher.
 */
#include "TidewellKit/Models/BuildActivityState.hpp"

#include "TidewellKit/Support/Base64.hpp"

namespace tw {

// Sets neither sealed nor downloadProgress, which stay empty. In the initialisers the inner name
// is the parameter, so each string is moved from once and not read again.
BuildActivityState::BuildActivityState(BuildPhase phase, std::optional<double> progress, std::string detail,
                                       std::optional<std::int64_t> queuePosition, std::optional<DeployMode> deployMode,
                                       std::optional<std::string> errorSummary, std::optional<std::string> appName,
                                       std::optional<double> finishedAt)
    : phase(phase),
      progress(progress),
      detail(std::move(detail)),
      queuePosition(queuePosition),
      deployMode(deployMode),
      errorSummary(std::move(errorSummary)),
      appName(std::move(appName)),
      finishedAt(finishedAt) {}

BuildActivityState::BuildActivityState(const BuildRequestStatus& status)
    : phase(status.phase),
      progress(status.progress),
      detail(status.detail),
      queuePosition(status.queuePosition),
      deployMode(status.deployMode) {
  // An error summary is carried over only for these three phases; a status that holds an error in
  // another phase, such as succeeded, leaves errorSummary empty.
  bool unsuccessful = phase == BuildPhase::failed || phase == BuildPhase::cancelled || phase == BuildPhase::expired;
  if (unsuccessful && status.error) errorSummary = status.error->summary;
  if (status.app) appName = status.app->name;
  // The time point becomes a plain number: a build finished a minute and a half after the epoch
  // gives 90.0.
  if (status.finishedAt) finishedAt = secondsSince1970(*status.finishedAt);
}

// Everything but sealed keeps its default, so the encoded form has just the keys phase, detail and
// sealed.
BuildActivityState BuildActivityState::placeholder(std::string sealedText) {
  BuildActivityState s;
  s.sealed = std::move(sealedText);
  return s;
}

}  // namespace tw

namespace tw::json {

Json Codec<BuildActivityState>::encode(const BuildActivityState& s, const Context& ctx) {
  Json o = Json::object();
  o["phase"] = encodeValue(s.phase, ctx);
  // Tests whether a value is present, not what it is: a progress of 0.0 is written, while an empty
  // optional leaves no key rather than a null.
  auto put = [&](const char* key, const auto& opt) {
    if (opt) o[key] = encodeValue(*opt, ctx);
  };
  put("progress", s.progress);
  // Not an optional, so it is written even when empty.
  o["detail"] = s.detail;
  put("queuePosition", s.queuePosition);
  put("deployMode", s.deployMode);
  put("errorSummary", s.errorSummary);
  put("appName", s.appName);
  put("finishedAt", s.finishedAt);
  put("sealed", s.sealed);
  put("downloadProgress", s.downloadProgress);
  return o;
}

BuildActivityState Codec<BuildActivityState>::decode(const Json& j, const Context& ctx, const Path& path) {
  // Comes first because the lookups below read j by key.
  requireObject(j, path);
  BuildActivityState s;
  s.phase = decodeOptional<BuildPhase>(j, "phase", ctx, path).value_or(BuildPhase::unknown);
  s.progress = decodeOptional<double>(j, "progress", ctx, path);
  s.detail = decodeOptional<std::string>(j, "detail", ctx, path).value_or("");
  s.queuePosition = decodeOptional<std::int64_t>(j, "queuePosition", ctx, path);
  s.deployMode = decodeOptional<DeployMode>(j, "deployMode", ctx, path);
  s.errorSummary = decodeOptional<std::string>(j, "errorSummary", ctx, path);
  s.appName = decodeOptional<std::string>(j, "appName", ctx, path);
  s.finishedAt = decodeOptional<double>(j, "finishedAt", ctx, path);
  s.sealed = decodeOptional<std::string>(j, "sealed", ctx, path);
  s.downloadProgress = decodeOptional<double>(j, "downloadProgress", ctx, path);
  return s;
}

}  // namespace tw::json

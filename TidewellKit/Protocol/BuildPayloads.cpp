/*
 * Writes and reads the startBuild payload by hand, so that an absent deployMode can become a
 * default instead of a decoding failure.
 */
#include "TidewellKit/Protocol/BuildPayloads.hpp"

namespace tw::json {

Json Codec<tw::StartBuild>::encode(const tw::StartBuild& v, const Context& ctx) {
  Json o = Json::object();
  o["projectID"] = encodeValue(v.projectID, ctx);
  o["scheme"] = encodeValue(v.scheme, ctx);
  o["configuration"] = encodeValue(v.configuration, ctx);
  o["deployMode"] = encodeValue(v.deployMode, ctx);  // written also when it is auto
  // Without a proposed id the key is left out altogether rather than written as null.
  if (v.buildID) o["buildID"] = encodeValue(*v.buildID, ctx);
  return o;
}

tw::StartBuild Codec<tw::StartBuild>::decode(const Json& j, const Context& ctx, const Path& path) {
  requireObject(j, path);
  tw::StartBuild v;
  // The three required fields come first; the optional ones after them tolerate a missing key.
  v.projectID = decodeRequired<Uuid>(j, "projectID", ctx, path);
  v.scheme = decodeRequired<std::string>(j, "scheme", ctx, path);
  v.configuration = decodeRequired<std::string>(j, "configuration", ctx, path);
  // Older devices leave the mode out: missing or null means auto.
  v.deployMode =
      decodeOptional<RequestedDeployMode>(j, "deployMode", ctx, path).value_or(RequestedDeployMode::automatic);
  v.buildID = decodeOptional<Uuid>(j, "buildID", ctx, path);
  return v;
}

}  // namespace tw::json

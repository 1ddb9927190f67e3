#include "LarkspireServer/Update/UpdateManifest.hpp"

namespace lark {

namespace {

// A manifest is a flat object; anything nested deeper than this is refused while it is read.
constexpr int nestingLimit = 32;

tw::json::Json parseLimited(std::string_view body) {
  using Json = tw::json::Json;
  Json::parser_callback_t limit = [](int depth, Json::parse_event_t, Json&) {
    if (depth > nestingLimit)
      throw tw::json::DecodingError(tw::json::DecodingError::Kind::dataCorrupted,
                                    "The given data nests deeper than " + std::to_string(nestingLimit) + " levels.");
    return true;
  };
  Json j = Json::parse(body.begin(), body.end(), limit, false);
  if (j.is_discarded())
    throw tw::json::DecodingError(tw::json::DecodingError::Kind::dataCorrupted, "The given data was not valid JSON.");
  return j;
}

}  // namespace

UpdateManifest UpdateManifest::decode(std::string_view body) {
  return tw::json::platformDefaultDecoder().decodeJson<UpdateManifest>(parseLimited(body));
}

std::string UpdateManifest::encode() const {
  // The JSON type sorts an object's keys; the manifest names its own order, that of the record.
  const auto encoder = tw::json::platformDefaultEncoder();
  const auto object = tw::json::encodeValue(*this, encoder.context());
  std::string text = "{";
  const auto member = [&](std::string_view field) {
    const std::string name(field);
    auto it = object.find(name);
    if (it == object.end()) return;
    if (text.size() > 1) text += ',';
    text += encoder.write(tw::json::Json(name)) + ':' + encoder.write(*it);
  };
  std::apply([&](const auto&... f) { (member(f.name), ...); }, tw::json::Record<UpdateManifest>::fields);
  return text + '}';
}

}  // namespace lark

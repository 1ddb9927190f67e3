/*
 * Carries JSON between text and typed values. Incoming text passes a nesting scan, then the
 * nlohmann parser, then a codec that checks the value's type before reading it and throws
 * DecodingError with the rendered Path when it does not fit. On the way out a codec builds a Json
 * value and JSONEncoder::write turns it into text. The Context's date style decides how dates
 * travel in both directions.
 */
#include "TidewellKit/Support/Json.hpp"

#include <vector>

#include "TidewellKit/Support/Base64.hpp"
#include "TidewellKit/Support/Iso8601.hpp"

namespace tw::json {

// Collects the links from leaf to root, then prints them in reverse, giving text such as
// "items[3].name". The root, with an empty key and index -1, adds nothing.
std::string Path::render() const {
  std::vector<const Path*> chain;
  for (auto p = this; p; p = p->parent)
    if (!p->key.empty() || p->index >= 0) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->index >= 0) {
      out += "[" + std::to_string((*it)->index) + "]";
    } else {
      if (!out.empty()) out += ".";
      out += (*it)->key;
    }
  }
  return out;
}

// The path is rendered at once because its links are plain pointers to the callers' Path objects,
// which may be gone when the error is caught. The base class is initialised first, so it reads
// description before that is moved from.
DecodingError::DecodingError(Kind kind, const Path& path, std::string description)
    : Error(path.render().empty() ? description : description + " (at " + path.render() + ")"),
      kind_(kind),
      description_(std::move(description)),
      path_(path.render()) {}

DecodingError::DecodingError(Kind kind, std::string description)
    : Error(description), kind_(kind), description_(std::move(description)) {}

const char* typeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a Boolean";
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: return "nothing";
    // Covers the signed, unsigned and floating-point kinds.
    default: return "a number";
  }
}

void throwTypeMismatch(const Path& path, std::string_view expected, const Json& found) {
  throw DecodingError(DecodingError::Kind::typeMismatch, path,
                      "Expected to decode " + std::string(expected) + " but found " + typeName(found) + " instead.");
}

Uuid Codec<Uuid>::decode(const Json& j, const Context&, const Path& p) {
  if (!j.is_string()) throwTypeMismatch(p, "a string", j);
  auto u = Uuid::parse(j.get_ref<const std::string&>());
  if (!u)
    throw DecodingError(DecodingError::Kind::dataCorrupted, p, "Attempted to decode UUID from invalid UUID string.");
  return *u;
}

Json Codec<Date>::encode(const Date& v, const Context& ctx) {
  switch (ctx.dates) {
    case DateStyle::iso8601Milliseconds: return iso8601::formatWithMilliseconds(v);
    case DateStyle::iso8601Seconds: return iso8601::formatWholeSeconds(v);
    case DateStyle::referenceDateSeconds: return secondsSinceReferenceDate(v);
  }
  return nullptr;
}

Date Codec<Date>::decode(const Json& j, const Context& ctx, const Path& p) {
  if (ctx.dates == DateStyle::referenceDateSeconds) {
    if (!j.is_number()) throwTypeMismatch(p, "a number", j);
    const double seconds = j.get<double>();
    // The number counts from the reference date, so it is shifted to 1970 for the range check,
    // which must come before the conversion to Date.
    if (!isRepresentableDate(seconds + secondsSince1970OfReferenceDate()))
      throw DecodingError(DecodingError::Kind::dataCorrupted, p, "Date out of range: " + j.dump());
    return dateFromSecondsSinceReferenceDate(seconds);
  }
  if (!j.is_string()) throwTypeMismatch(p, "a string", j);
  const auto& text = j.get_ref<const std::string&>();
  // The parser takes either text form, so both ISO styles read dates with or without a fraction.
  if (auto d = iso8601::parse(text)) return *d;
  throw DecodingError(DecodingError::Kind::dataCorrupted, p, "Invalid ISO 8601 date: " + text);
}

Json Codec<Bytes>::encode(const Bytes& v, const Context&) { return base64::encode(v); }

Bytes Codec<Bytes>::decode(const Json& j, const Context&, const Path& p) {
  if (!j.is_string()) throwTypeMismatch(p, "a string", j);
  if (auto b = base64::decode(j.get_ref<const std::string&>())) return std::move(*b);
  throw DecodingError(DecodingError::Kind::dataCorrupted, p, "Encountered Data is not valid Base64.");
}

// Indents by two spaces when pretty; -1 puts everything on one line. The replace handler turns
// invalid UTF-8 into U+FFFD where dump would otherwise throw.
std::string JSONEncoder::write(const Json& document) const {
  // Object keys are kept sorted by the JSON type itself.
  std::string text = document.dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace);
  if (!escapeSlashes) return text;
  // A "/" can only occur inside a string, so escaping every one is exact.
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

// Counts open brackets in one pass without parsing. Brackets inside strings are skipped, and the
// escaped flag keeps a \" from ending the string early.
bool nestsTooDeeply(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // 128 open levels pass; the 129th opening bracket stops the scan.
      if (++depth > maximumNestingDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket is ignored at depth 0, since the unsigned counter would wrap; the
      // parser rejects such text later.
      --depth;
    }
  }
  return false;
}

Json parseOrDiscarded(std::string_view text) {
  // The parser itself does not recurse; the depth is checked before any value is built.
  if (nestsTooDeeply(text)) return Json(Json::value_t::discarded);
  // The last argument turns parser exceptions off, so bad text also comes back as a discarded
  // value.
  return Json::parse(text.begin(), text.end(), nullptr, false);
}

Json JSONDecoder::parse(std::string_view text) {
  // Checked separately from the syntax so that too deep a document gets its own message.
  if (nestsTooDeeply(text))
    throw DecodingError(DecodingError::Kind::dataCorrupted,
                        "The given data nests deeper than " + std::to_string(maximumNestingDepth) + " levels.");
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) throw DecodingError(DecodingError::Kind::dataCorrupted, "The given data was not valid JSON.");
  return j;
}

}  // namespace tw::json

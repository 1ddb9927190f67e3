#pragma once
// The JSON codec layer: one codec per type, used by every writer.
//
// A record declares its fields once (Record<T>::fields); the codec derives strict decoding from it:
// a missing, null or mistyped required key fails the whole record, an absent or null optional reads
// as nothing and is left out when written, unknown keys are ignored. Writers differ only in layout,
// slash escaping and date style, which reach the codecs through the Context.
#include <cmath>
#include <concepts>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "TidewellKit/Support/Error.hpp"
#include "TidewellKit/Support/Types.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace tw::json {

using Json = nlohmann::json;

enum class DateStyle {
  iso8601Milliseconds,   // wire: "2026-12-21T18:45:09.123Z"
  iso8601Seconds,        // state files: "2026-12-21T18:45:09Z"
  referenceDateSeconds,  // the platform default: seconds since 2001-01-01 as a number
};

struct Context {
  DateStyle dates = DateStyle::referenceDateSeconds;
};

// Where in a document a value sits; rendered only when an error needs it.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;
  std::ptrdiff_t index = -1;
  std::string render() const;
};

class DecodingError : public Error {
 public:
  enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };
  DecodingError(Kind kind, const Path& path, std::string description);
  DecodingError(Kind kind, std::string description);
  Kind kind() const { return kind_; }
  const std::string& description() const { return description_; }
  const std::string& codingPath() const { return path_; }

 private:
  Kind kind_;
  std::string description_;
  std::string path_;
};

class EncodingError : public Error {
 public:
  using Error::Error;
};

template <class T, class Enable = void>
struct Codec;

// ---- record descriptions ----
template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member};
}

template <class T>
struct Record;  // specialise with: static constexpr auto fields = std::make_tuple(field("a", &T::a), ...);

template <class T>
concept HasRecord = requires {
  Record<T>::fields;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// ---- helpers ----
[[noreturn]] void throwTypeMismatch(const Path& path, std::string_view expected, const Json& found);
const char* typeName(const Json& j);

template <class T>
Json encodeValue(const T& value, const Context& ctx) {
  return Codec<T>::encode(value, ctx);
}

template <class T>
T decodeValue(const Json& j, const Context& ctx, const Path& path) {
  return Codec<T>::decode(j, ctx, path);
}

// Reads a required key of an object: keyNotFound when absent, valueNotFound when null.
template <class T>
T decodeRequired(const Json& object, std::string_view key, const Context& ctx, const Path& path) {
  Path child{&path, key};
  auto it = object.find(key);
  if (it == object.end())
    throw DecodingError(DecodingError::Kind::keyNotFound, path,
                        "No value associated with key \"" + std::string(key) + "\".");
  if (it->is_null())
    throw DecodingError(DecodingError::Kind::valueNotFound, child, "Expected a value but found null instead.");
  return Codec<T>::decode(*it, ctx, child);
}

// Reads an optional key: absent and null both give nothing.
template <class T>
std::optional<T> decodeOptional(const Json& object, std::string_view key, const Context& ctx, const Path& path) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  Path child{&path, key};
  return Codec<T>::decode(*it, ctx, child);
}

inline void requireObject(const Json& j, const Path& path) {
  if (!j.is_object()) throwTypeMismatch(path, "an object", j);
}

// ---- primitive codecs ----
template <>
struct Codec<bool> {
  static Json encode(bool v, const Context&) { return v; }
  static bool decode(const Json& j, const Context&, const Path& p) {
    if (!j.is_boolean()) throwTypeMismatch(p, "a Boolean", j);
    return j.get<bool>();
  }
};

template <std::integral T>
requires(!std::same_as<T, bool>) struct Codec<T> {
  static Json encode(T v, const Context&) { return v; }
  static T decode(const Json& j, const Context&, const Path& p) {
    if (j.is_number_integer()) {
      if (j.is_number_unsigned()) {
        auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) outOfRange(j, p);
        return static_cast<T>(u);
      }
      auto v = j.get<std::int64_t>();
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        outOfRange(j, p);
      return static_cast<T>(v);
    }
    if (j.is_number_float()) {
      // The bounds are compared exactly: T's maximum rounds up to 2^digits as a double, so a value
      // of 2^digits or more does not fit, while the minimum (0 or -2^digits) is exact.
      double d = j.get<double>();
      const double limit = std::ldexp(1.0, std::numeric_limits<T>::digits);
      if (!std::isfinite(d) || std::trunc(d) != d || d < static_cast<double>(std::numeric_limits<T>::min()) ||
          d >= limit)
        outOfRange(j, p);
      return static_cast<T>(d);
    }
    throwTypeMismatch(p, "an integer", j);
  }
  [[noreturn]] static void outOfRange(const Json& j, const Path& p) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, p,
                        "Parsed JSON number <" + j.dump() + "> does not fit in the integer type.");
  }
};

template <std::floating_point T>
struct Codec<T> {
  static Json encode(T v, const Context&) {
    if (!std::isfinite(v))
      throw EncodingError(std::string("Unable to encode ") + (std::isnan(v) ? "NaN" : "infinity") +
                          " directly in JSON.");
    return static_cast<double>(v);
  }
  static T decode(const Json& j, const Context&, const Path& p) {
    if (!j.is_number()) throwTypeMismatch(p, "a number", j);
    return static_cast<T>(j.get<double>());
  }
};

template <>
struct Codec<std::string> {
  static Json encode(const std::string& v, const Context&) { return v; }
  static std::string decode(const Json& j, const Context&, const Path& p) {
    if (!j.is_string()) throwTypeMismatch(p, "a string", j);
    return j.get_ref<const std::string&>();
  }
};

template <>
struct Codec<Uuid> {
  static Json encode(const Uuid& v, const Context&) { return v.string(); }
  static Uuid decode(const Json& j, const Context&, const Path& p);
};

template <>
struct Codec<Date> {
  static Json encode(const Date& v, const Context& ctx);
  static Date decode(const Json& j, const Context& ctx, const Path& p);
};

// Byte strings travel as standard Base64 text.
template <>
struct Codec<Bytes> {
  static Json encode(const Bytes& v, const Context&);
  static Bytes decode(const Json& j, const Context&, const Path& p);
};

template <>
struct Codec<Json> {
  static Json encode(const Json& v, const Context&) { return v; }
  static Json decode(const Json& j, const Context&, const Path&) { return j; }
};

template <class V>
struct Codec<std::vector<V>, std::enable_if_t<!std::is_same_v<V, std::uint8_t>>> {
  static Json encode(const std::vector<V>& v, const Context& ctx) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(Codec<V>::encode(e, ctx));
    return a;
  }
  static std::vector<V> decode(const Json& j, const Context& ctx, const Path& p) {
    if (!j.is_array()) throwTypeMismatch(p, "an array", j);
    std::vector<V> out;
    out.reserve(j.size());
    std::ptrdiff_t i = 0;
    for (const auto& e : j) {
      Path child{&p, {}, i++};
      if (e.is_null())
        throw DecodingError(DecodingError::Kind::valueNotFound, child, "Expected a value but found null instead.");
      out.push_back(Codec<V>::decode(e, ctx, child));
    }
    return out;
  }
};

template <class V>
struct Codec<std::map<std::string, V>> {
  static Json encode(const std::map<std::string, V>& m, const Context& ctx) {
    Json o = Json::object();
    for (const auto& [k, v] : m) o[k] = Codec<V>::encode(v, ctx);
    return o;
  }
  static std::map<std::string, V> decode(const Json& j, const Context& ctx, const Path& p) {
    requireObject(j, p);
    std::map<std::string, V> out;
    for (auto it = j.begin(); it != j.end(); ++it) {
      Path child{&p, it.key()};
      if (it->is_null())
        throw DecodingError(DecodingError::Kind::valueNotFound, child, "Expected a value but found null instead.");
      out.emplace(it.key(), Codec<V>::decode(*it, ctx, child));
    }
    return out;
  }
};

// Records described by Record<T>::fields.
template <HasRecord T>
struct Codec<T> {
  static Json encode(const T& value, const Context& ctx) {
    Json o = Json::object();
    std::apply([&](const auto&... f) { (encodeField(o, f, value, ctx), ...); }, Record<T>::fields);
    return o;
  }
  static T decode(const Json& j, const Context& ctx, const Path& path) {
    requireObject(j, path);
    T value{};
    std::apply([&](const auto&... f) { (decodeField(j, f, value, ctx, path), ...); }, Record<T>::fields);
    return value;
  }

 private:
  template <class M>
  static void encodeField(Json& o, const Field<T, M>& f, const T& value, const Context& ctx) {
    const M& m = value.*(f.member);
    if constexpr (IsOptional<M>::value) {
      if (m) o[std::string(f.name)] = Codec<typename M::value_type>::encode(*m, ctx);
    } else {
      o[std::string(f.name)] = Codec<M>::encode(m, ctx);
    }
  }
  template <class M>
  static void decodeField(const Json& j, const Field<T, M>& f, T& value, const Context& ctx, const Path& path) {
    if constexpr (IsOptional<M>::value) {
      value.*(f.member) = decodeOptional<typename M::value_type>(j, f.name, ctx, path);
    } else {
      value.*(f.member) = decodeRequired<M>(j, f.name, ctx, path);
    }
  }
};

// ---- writers and readers ----
// One encoder type for the three writers; they differ in these settings only.
struct JSONEncoder {
  bool pretty = false;
  bool escapeSlashes = true;
  DateStyle dates = DateStyle::referenceDateSeconds;

  Context context() const { return Context{dates}; }
  std::string write(const Json& document) const;
  template <class T>
  std::string encode(const T& value) const {
    return write(Codec<T>::encode(value, context()));
  }
  template <class T>
  Bytes encodeBytes(const T& value) const {
    return toBytes(encode(value));
  }
};

// Documents from outside are refused when they nest deeper than this: copying, comparing or
// writing a value recurses once per level, so a deep one would overflow the stack.
inline constexpr std::size_t maximumNestingDepth = 128;

// Whether text nests arrays and objects deeper than maximumNestingDepth (exact for valid JSON).
bool nestsTooDeeply(std::string_view text);

// Parses text without throwing: a discarded value when it is not JSON or nests too deeply.
Json parseOrDiscarded(std::string_view text);

struct JSONDecoder {
  DateStyle dates = DateStyle::referenceDateSeconds;

  Context context() const { return Context{dates}; }
  // Parses text; a document that is not JSON, or nests deeper than maximumNestingDepth, fails
  // with dataCorrupted.
  static Json parse(std::string_view text);
  template <class T>
  T decodeJson(const Json& document) const {
    return Codec<T>::decode(document, context(), Path{});
  }
  template <class T>
  T decode(std::string_view text) const {
    return decodeJson<T>(parse(text));
  }
  template <class T>
  T decodeBytes(std::span<const std::uint8_t> bytes) const {
    return decode<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
};

// The platform's default writer: compact, slashes escaped, dates as seconds since 2001.
inline JSONEncoder platformDefaultEncoder() { return JSONEncoder{}; }
inline JSONDecoder platformDefaultDecoder() { return JSONDecoder{}; }

}  // namespace tw::json

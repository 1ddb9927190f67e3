#pragma once
// String-backed enumerations. Each enumeration lists its raw values in EnumTraits<E>::names, in
// declaration order (the enum's underlying values are 0..N-1). One that also names an
// unknownFallback is lenient: decoding a string that names no case gives the fallback. Without a
// fallback, such a string fails to decode. A value that is not a string always fails.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "TidewellKit/Support/Json.hpp"

namespace tw {

template <class E>
struct EnumTraits;

template <class E>
concept StringEnum = std::is_enum_v<E> && requires {
  EnumTraits<E>::names;
};

template <class E>
concept LenientStringEnum = StringEnum<E> && requires {
  { EnumTraits<E>::unknownFallback } -> std::convertible_to<E>;
};

template <StringEnum E>
constexpr std::string_view rawValue(E value) {
  return EnumTraits<E>::names[static_cast<std::size_t>(value)];
}

// The case whose raw value equals the text exactly; never the fallback for other text.
template <StringEnum E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
  const auto& names = EnumTraits<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

template <StringEnum E>
constexpr auto allCases() {
  constexpr auto n = EnumTraits<E>::names.size();
  std::array<E, n> cases{};
  for (std::size_t i = 0; i < n; ++i) cases[i] = static_cast<E>(i);
  return cases;
}

namespace json {
template <StringEnum E>
struct Codec<E> {
  static Json encode(E value, const Context&) { return std::string(rawValue(value)); }
  static E decode(const Json& j, const Context&, const Path& p) {
    if (!j.is_string()) throwTypeMismatch(p, "a string", j);
    const auto& text = j.get_ref<const std::string&>();
    if (auto e = fromRawValue<E>(text)) return *e;
    if constexpr (LenientStringEnum<E>) {
      return EnumTraits<E>::unknownFallback;
    } else {
      throw DecodingError(DecodingError::Kind::dataCorrupted, p, "Cannot initialize from invalid String value " + text);
    }
  }
};
}  // namespace json

}  // namespace tw

#pragma once
// Hashing that agrees with defaulted equality: records hash their fields in declaration order (taken
// from Record<T>::fields when they have one), optionals hash their presence before their value,
// sequences their length before their elements.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "TidewellKit/Support/Json.hpp"
#include "TidewellKit/Support/Types.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace tw {

inline void hashCombine(std::size_t& seed, std::size_t h) noexcept {
  seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Types that std already hashes. A kit type gets a specialisation below (records) or its own.
template <class T>
struct Hasher {
  using usesStdHash = void;
  std::size_t operator()(const T& v) const noexcept { return std::hash<T>{}(v); }
};

template <class T>
concept UsesStdHash = requires {
  typename Hasher<T>::usesStdHash;
};

template <class T>
std::size_t hashOf(const T& v) noexcept {
  return Hasher<T>{}(v);
}

template <class... Ts>
std::size_t hashFields(const Ts&... values) noexcept {
  std::size_t seed = 0;
  (hashCombine(seed, hashOf(values)), ...);
  return seed;
}

template <class T>
struct Hasher<std::optional<T>> {
  std::size_t operator()(const std::optional<T>& v) const noexcept {
    std::size_t seed = v.has_value() ? 1 : 0;
    if (v) hashCombine(seed, hashOf(*v));
    return seed;
  }
};

template <class T, class A>
struct Hasher<std::vector<T, A>> {
  std::size_t operator()(const std::vector<T, A>& v) const noexcept {
    std::size_t seed = std::hash<std::size_t>{}(v.size());
    for (const auto& e : v) hashCombine(seed, hashOf(e));
    return seed;
  }
};

template <class K, class V, class C, class A>
struct Hasher<std::map<K, V, C, A>> {
  std::size_t operator()(const std::map<K, V, C, A>& m) const noexcept {
    std::size_t seed = std::hash<std::size_t>{}(m.size());
    for (const auto& [k, v] : m) {
      hashCombine(seed, hashOf(k));
      hashCombine(seed, hashOf(v));
    }
    return seed;
  }
};

template <>
struct Hasher<Date> {
  std::size_t operator()(const Date& d) const noexcept { return std::hash<Date::rep>{}(d.time_since_epoch().count()); }
};

template <json::HasRecord T>
struct Hasher<T> {
  std::size_t operator()(const T& value) const noexcept {
    std::size_t seed = 0;
    std::apply([&](const auto&... f) { (hashCombine(seed, hashOf(value.*(f.member))), ...); }, json::Record<T>::fields);
    return seed;
  }
};

}  // namespace tw

// std::hash for a kit type, through its tw::Hasher (which must not be the one that calls std::hash).
#define TW_STD_HASH(Type)                                                                            \
  static_assert(!::tw::UsesStdHash<Type>, #Type " needs a record description or a tw::Hasher");      \
  template <>                                                                                        \
  struct std::hash<Type> {                                                                           \
    std::size_t operator()(const Type& value) const noexcept { return ::tw::Hasher<Type>{}(value); } \
  };

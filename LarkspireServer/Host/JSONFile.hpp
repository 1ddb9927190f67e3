#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "TidewellKit/Support/Json.hpp"

namespace lark {

// The state-file writer: pretty, sorted keys, "/" escaped, dates in whole seconds.
tw::json::JSONEncoder makeStorageEncoder();
// The state-file reader: dates with or without fractional seconds.
tw::json::JSONDecoder makeStorageDecoder();

namespace detail {
std::optional<std::string> readStateFile(const std::filesystem::path& url);
// Logs "Could not decode <name>: <error>" and sets the damaged file aside so no save overwrites it.
void rejectStateFile(const std::filesystem::path& url, const std::exception& error);
// Writes atomically; logs "Could not write <name>: <error>" on failure.
bool writeStateFile(const std::filesystem::path& url, const std::string& text);
void reportEncodeFailure(const std::filesystem::path& url, const std::exception& error);
}  // namespace detail

// One JSON state file. Loading never fails loudly; saving never throws.
template <class T>
struct JSONFile {
  std::filesystem::path url;

  std::optional<T> load() const {
    auto text = detail::readStateFile(url);
    if (!text) return std::nullopt;
    try {
      return makeStorageDecoder().template decode<T>(*text);
    } catch (const std::exception& e) {
      detail::rejectStateFile(url, e);
      return std::nullopt;
    }
  }

  // Returns whether the file was written (callers may ignore it).
  bool save(const T& value) const {
    std::string text;
    try {
      text = makeStorageEncoder().encode(value);
    } catch (const std::exception& e) {
      detail::reportEncodeFailure(url, e);
      return false;
    }
    return detail::writeStateFile(url, text);
  }
};

}  // namespace lark

/*
 * Maps field types to their storage names and back through one table, and looks up record fields
 * by key.
 */
#include "Platform/CloudRecord.hpp"

#include <array>

namespace platform {

namespace {
// Indexed by CloudValueType, so both orders must match; the enumerator real is stored as "double".
constexpr std::array<const char*, 6> names{"text", "integer", "double", "date", "bytes", "asset"};
}

const char* typeName(CloudValueType type) { return names[static_cast<std::size_t>(type)]; }

std::optional<CloudValueType> valueTypeNamed(std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (name == names[i]) return static_cast<CloudValueType>(i);
  return std::nullopt;
}

// The pointer refers into the map and dangles once the field is removed.
const CloudValue* CloudRecord::value(const std::string& key) const {
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : &it->second;
}

}  // namespace platform

#pragma once
// A record of the cloud database as a plain value: what the CloudKit side of the system writes and
// reads, and what a local database stores. Every field value carries its type, so a store can keep
// one row per field (record, key, type, value) and give back exactly what was saved.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

// CloudKit's name for the signed-in user as a zone owner.
inline constexpr const char* currentUserOwnerName = "__defaultOwner__";

struct CloudZoneID {
  std::string zoneName;
  std::string ownerName = currentUserOwnerName;
  friend auto operator<=>(const CloudZoneID&, const CloudZoneID&) = default;
};

struct CloudRecordID {
  std::string recordName;
  CloudZoneID zoneID;
  friend auto operator<=>(const CloudRecordID&, const CloudRecordID&) = default;
};

// A file attached to a record. The database reads the file when the record is saved and hands
// back a file of its own when the record is fetched.
struct CloudAsset {
  std::filesystem::path fileURL;
  friend bool operator==(const CloudAsset&, const CloudAsset&) = default;
};

using CloudDate = std::chrono::system_clock::time_point;

// The field types, in the order of CloudValue's alternatives.
enum class CloudValueType { text, integer, real, date, bytes, asset };

using CloudValue = std::variant<std::string, std::int64_t, double, CloudDate, std::vector<std::uint8_t>, CloudAsset>;

inline CloudValueType typeOf(const CloudValue& v) { return static_cast<CloudValueType>(v.index()); }
// "text", "integer", "double", "date", "bytes", "asset": stable names for storage.
const char* typeName(CloudValueType type);
std::optional<CloudValueType> valueTypeNamed(std::string_view name);

struct CloudRecord {
  std::string recordType;
  CloudRecordID recordID;
  std::map<std::string, CloudValue> fields;
  // Set by the database when it saves the record; empty on a record made locally.
  std::optional<std::string> recordChangeTag;
  std::optional<CloudDate> creationDate;
  std::optional<CloudDate> modificationDate;

  CloudRecord() = default;
  CloudRecord(std::string recordType, CloudRecordID recordID)
      : recordType(std::move(recordType)), recordID(std::move(recordID)) {}

  void set(const std::string& key, CloudValue value) { fields.insert_or_assign(key, std::move(value)); }
  void remove(const std::string& key) { fields.erase(key); }
  const CloudValue* value(const std::string& key) const;

  // The field when present and of that type, else nothing.
  const std::string* text(const std::string& key) const { return typed<std::string>(key); }
  const std::int64_t* integer(const std::string& key) const { return typed<std::int64_t>(key); }
  const double* real(const std::string& key) const { return typed<double>(key); }
  const CloudDate* date(const std::string& key) const { return typed<CloudDate>(key); }
  const std::vector<std::uint8_t>* bytes(const std::string& key) const { return typed<std::vector<std::uint8_t>>(key); }
  const CloudAsset* asset(const std::string& key) const { return typed<CloudAsset>(key); }

  friend bool operator==(const CloudRecord&, const CloudRecord&) = default;

 private:
  template <class T>
  const T* typed(const std::string& key) const {
    auto* v = value(key);
    return v ? std::get_if<T>(v) : nullptr;
  }
};

}  // namespace platform

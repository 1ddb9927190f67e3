/*
 * Maps each secret's address to a file name and keeps the item there as a small JSON object, with
 * the bytes in hex and an optional label. Every operation first goes through fileFor, which
 * refuses addresses that are too long. Both add and update make sure of the private folder before
 * they hand the item to write. The object's only state is the folder path, so each call works from
 * what is on disk at that moment.
 */
#include "Platform/FileSecretStore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "Platform/FileSystem.hpp"

namespace platform {

namespace {

// Keeps [A-Za-z0-9_-] and "." after the first character; everything else becomes %XX. A name can
// therefore never be "..", hold a "/", or start with a dot.
void appendEscaped(std::string& out, const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // The dot test looks at the whole name built so far, not at this text: a service ".x" becomes
    // "%2Ex", while an account ".x" is kept as it is because it follows the service and "#".
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                 (c == '.' && !out.empty());
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for "%", two digits and the terminating null; an unsigned byte never needs more than
      // two digits.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
}

std::string toHex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

std::optional<std::vector<std::uint8_t>> fromHex(const std::string& s) {
  if (s.size() % 2) return std::nullopt;
  // Only lowercase digits are accepted, which is what toHex writes; "0a" gives 0 * 16 + 10 = 10.
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

FileSecretStore::FileSecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

// A "#" inside a part is escaped to %23, so the bare "#" can only be a separator and different
// parts cannot run together: service "a b" with account "x#y" gives "a%20b#x%23y.secret". An empty
// access group names the same file as none.
std::optional<std::filesystem::path> FileSecretStore::fileFor(const SecretQuery& query) const {
  std::string name;
  appendEscaped(name, query.service);
  name += "#";
  appendEscaped(name, query.account);
  if (query.accessGroup && !query.accessGroup->empty()) {
    name += "#";
    appendEscaped(name, *query.accessGroup);
  }
  name += ".secret";
  // The atomic write adds a leading dot and a seven-character suffix for its temporary, so 240
  // becomes at most 248, below the 255-byte name limit usual on Linux.
  if (name.size() > 240) return std::nullopt;
  return folder_ / name;
}

// Fills item only after all checks have passed, so a failed read leaves the caller's item
// untouched.
SecretStatus FileSecretStore::read(const std::filesystem::path& file, SecretItem& item) {
  struct stat st {};
  // lstat does not follow links, so a link in the item's place fails the regular-file check below.
  if (::lstat(file.c_str(), &st) != 0) return errno == ENOENT ? secret_status::itemNotFound : secret_status::readFailed;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid()) return secret_status::itemDamaged;
  auto text = readFile(file);
  if (!text) return secret_status::readFailed;
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so counts as damaged.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return secret_status::itemDamaged;
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_string()) return secret_status::itemDamaged;
  auto bytes = fromHex(data->get<std::string>());
  if (!bytes) return secret_status::itemDamaged;
  item.data = std::move(*bytes);
  // Clears a label left from an earlier use of item; a stored label that is not a string is
  // treated as none.
  item.label.reset();
  if (auto label = doc.find("label"); label != doc.end() && label->is_string()) item.label = label->get<std::string>();
  return secret_status::success;
}

SecretStatus FileSecretStore::write(const std::filesystem::path& file, const SecretItem& item) {
  nlohmann::json doc = {{"data", toHex(item.data)}};
  if (item.label) doc["label"] = *item.label;
  try {
    // dump is inside the try as well, because it throws on a label that is not valid UTF-8.
    writeFileAtomically(file, doc.dump(), 0600);
  } catch (const std::exception&) {
    return secret_status::writeFailed;
  }
  return secret_status::success;
}

SecretStatus FileSecretStore::find(const SecretQuery& query, SecretItem& item) {
  auto file = fileFor(query);
  if (!file) return secret_status::invalidAddress;
  return read(*file, item);
}

SecretStatus FileSecretStore::update(const SecretQuery& query, std::span<const std::uint8_t> data) {
  auto file = fileFor(query);
  if (!file) return secret_status::invalidAddress;
  SecretItem item;
  // Reading first makes a missing or damaged item fail here, and carries the existing label over
  // into the rewritten file.
  if (auto s = read(*file, item); s != secret_status::success) return s;
  if (!ensurePrivateDirectory(folder_)) return secret_status::folderUnusable;
  item.data.assign(data.begin(), data.end());
  return write(*file, item);
}

SecretStatus FileSecretStore::add(const SecretQuery& query, std::span<const std::uint8_t> data,
                                  const std::optional<std::string>& label) {
  auto file = fileFor(query);
  if (!file) return secret_status::invalidAddress;
  if (!ensurePrivateDirectory(folder_)) return secret_status::folderUnusable;
  std::error_code ec;
  // The link itself is examined, so even a dangling one counts as a duplicate. A damaged item does
  // too, and must be removed before it can be added anew.
  if (std::filesystem::symlink_status(*file, ec).type() != std::filesystem::file_type::not_found)
    return secret_status::duplicateItem;
  return write(*file, SecretItem{.data = {data.begin(), data.end()}, .label = label});
}

SecretStatus FileSecretStore::remove(const SecretQuery& query) {
  auto file = fileFor(query);
  if (!file) return secret_status::invalidAddress;
  // The content is not read, so a damaged item can still be removed.
  if (::unlink(file->c_str()) == 0) return secret_status::success;
  return errno == ENOENT ? secret_status::itemNotFound : secret_status::deleteFailed;
}

}  // namespace platform

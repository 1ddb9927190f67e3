/*
 * Lists the contents of an application bundle, signs that list and later checks a bundle against
 * it. sign() turns the result of scan() into a line of JSON, signs those bytes and writes both to
 * the signature file. verify() goes the other way: it checks the signature over the stored line,
 * decodes it, scans the bundle again and compares the two lists. Both share scan(), so what it
 * records decides what counts as a change. No state is kept between calls, and sign() has to come
 * after the last change to the bundle.
 */
#include "LarkspireServer/Update/CodeSignature.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "Platform/FileSystem.hpp"
#include "TidewellKit/Support/Base64.hpp"
#include "TidewellKit/Support/Json.hpp"

namespace lark {

namespace fs = std::filesystem;
using tw::json::Json;

namespace {

constexpr int formatVersion = 1;

// These words go into the signed text and decodeBody() compares against the same ones, so changing
// one side alone makes new signatures unreadable.
const char* typeName(CodeSignature::Entry::Type type) {
  switch (type) {
    case CodeSignature::Entry::Type::directory: return "directory";
    case CodeSignature::Entry::Type::file: return "file";
    case CodeSignature::Entry::Type::link: return "link";
  }
  return "file";
}

// Reads in blocks of 64 KiB so that a large file is not held in memory whole. The last read comes
// up short and ends the loop, yet its bytes still count: 100,000 bytes arrive as 65,536 and then
// 34,464.
std::string fileHash(const fs::path& file, const std::string& relative) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw CodeSignature::Failure(relative + " cannot be read.");
  tw::crypto::Sha256 hasher;
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    auto n = in.gcount();
    if (n > 0)
      hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(n)));
  }
  // Reaching the end sets eof and fail but not bad, so this singles out a read error; without it a
  // partly read file would get a hash.
  if (in.bad()) throw CodeSignature::Failure(relative + " cannot be read.");
  auto digest = hasher.finalize();
  return tw::hexString(digest);
}

// Compares names only, so both paths must already be resolved. With root /a, /a/b gives "b" and
// passes, while /c gives "../c" and fails.
bool isWithin(const fs::path& path, const fs::path& root) {
  auto rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

Json encodeBody(const std::string& identifier, const std::vector<CodeSignature::Entry>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) {
    Json o = {{"path", e.path}, {"type", typeName(e.type)}};
    if (e.type != CodeSignature::Entry::Type::link) o["mode"] = e.mode;
    if (e.type == CodeSignature::Entry::Type::file) o["sha256"] = e.sha256;
    if (e.type == CodeSignature::Entry::Type::link) o["target"] = e.target;
    list.push_back(std::move(o));
  }
  return Json{{"format", formatVersion}, {"identifier", identifier}, {"entries", std::move(list)}};
}

struct SignedBody {
  std::string identifier;
  std::vector<CodeSignature::Entry> entries;
};

// Missing keys and wrong types throw inside and end as nothing, like an unknown type or another
// format number. Fields a type does not use keep their defaults, as in scan(); the comparison in
// verify() relies on that.
std::optional<SignedBody> decodeBody(std::string_view text) {
  try {
    auto j = tw::json::JSONDecoder::parse(text);
    if (!j.is_object() || j.value("format", 0) != formatVersion) return std::nullopt;
    SignedBody body;
    body.identifier = j.at("identifier").get<std::string>();
    for (const auto& e : j.at("entries")) {
      CodeSignature::Entry entry;
      entry.path = e.at("path").get<std::string>();
      auto type = e.at("type").get<std::string>();
      if (type == "directory") {
        entry.type = CodeSignature::Entry::Type::directory;
        entry.mode = e.at("mode").get<unsigned>();
      } else if (type == "file") {
        entry.type = CodeSignature::Entry::Type::file;
        entry.mode = e.at("mode").get<unsigned>();
        entry.sha256 = e.at("sha256").get<std::string>();
      } else if (type == "link") {
        entry.type = CodeSignature::Entry::Type::link;
        entry.target = e.at("target").get<std::string>();
      } else {
        return std::nullopt;
      }
      body.entries.push_back(std::move(entry));
    }
    return body;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<CodeSignature::Entry> CodeSignature::scan(const fs::path& bundle) {
  std::error_code ec;
  // Link targets are resolved to real paths below, so the root has to be one too; otherwise links
  // within a bundle reached through a link would seem to leave it.
  auto root = fs::canonical(bundle, ec);
  if (ec || !fs::is_directory(root, ec)) throw Failure(bundle.string() + " is not a folder.");

  std::vector<Entry> entries;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) throw Failure(bundle.string() + " cannot be read.");
  for (; it != end; it.increment(ec)) {
    if (ec) throw Failure(bundle.string() + " cannot be read.");
    const auto& path = it->path();
    auto relative = path.lexically_relative(root).generic_string();
    // The signature file cannot hold its own hash, and leaving it out lets a signed bundle be
    // signed again.
    if (relative == relativePath) continue;

    struct stat st {};
    // lstat describes the link itself; stat would follow it and the link branch would never be
    // taken.
    if (::lstat(path.c_str(), &st) != 0) throw Failure(relative + " cannot be read.");
    Entry entry;
    entry.path = relative;
    if (S_ISLNK(st.st_mode)) {
      entry.type = Entry::Type::link;
      entry.target = fs::read_symlink(path, ec).string();
      if (ec) throw Failure(relative + " cannot be read.");
      // Resolved through every link on the way, so a link into a linked folder cannot leave either.
      auto resolved = fs::weakly_canonical(path.parent_path() / entry.target, ec);
      if (ec || !(resolved == root || isWithin(resolved, root))) throw Failure(relative + " points outside the app.");
    } else if (S_ISDIR(st.st_mode)) {
      entry.type = Entry::Type::directory;
      entry.mode = st.st_mode & 07777;
    } else if (S_ISREG(st.st_mode)) {
      entry.type = Entry::Type::file;
      entry.mode = st.st_mode & 07777;
      entry.sha256 = fileHash(path, relative);
    } else {
      throw Failure(relative + " is not a file, folder or link.");
    }
    entries.push_back(std::move(entry));
  }
  // The iterator's order is unspecified; verify() needs both lists in the same order.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return entries;
}

void CodeSignature::sign(const fs::path& bundle, const std::string& bundleIdentifier,
                         const tw::crypto::Ed25519PrivateKey& key) {
  auto entries = scan(bundle);
  std::string body;
  try {
    body = encodeBody(bundleIdentifier, entries).dump();
  } catch (const std::exception&) {
    throw Failure("A path in " + bundle.string() + " is not UTF-8 text.");
  }
  // The signature covers the dumped text without the newline. verify() checks the stored bytes
  // instead of encoding again, so key order and spacing need not be reproduced.
  auto signature = key.signature(tw::toBytes(body));
  auto text = body + "\n" + tw::base64::encode(signature) + "\n";
  try {
    platform::writeFileAtomically(bundle / relativePath, text, 0644);
  } catch (const std::exception& e) {
    throw Failure("Could not write " + (bundle / relativePath).string() + ": " + e.what());
  }
}

std::optional<std::string> CodeSignature::verify(const fs::path& bundle, const std::string& bundleIdentifier,
                                                 const tw::crypto::Ed25519PublicKey& key) {
  const auto file = bundle / relativePath;
  std::error_code ec;
  // symlink_status does not follow links, so a link in this place counts as missing even when it
  // leads to a regular file.
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return std::string(relativePath) + " is missing.";
  auto text = platform::readFile(file);
  if (!text) return std::string(relativePath) + " cannot be read.";

  auto newline = text->find('\n');
  if (newline == std::string::npos) return "The signature cannot be read.";
  std::string_view body(text->data(), newline);
  std::string_view rest(text->data() + newline + 1, text->size() - newline - 1);
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  auto signature = tw::base64::decode(rest);
  if (!signature) return "The signature cannot be read.";
  // Checked before the body is parsed, so decodeBody() only sees text signed with this key.
  if (!key.isValidSignature(*signature, tw::toBytes(body))) return "The signature does not match the team's key.";

  auto signedBody = decodeBody(body);
  if (!signedBody) return "The signature cannot be read.";
  if (signedBody->identifier != bundleIdentifier)
    return "The signature is for the bundle ID " + signedBody->identifier + ".";

  std::vector<Entry> actual;
  try {
    actual = scan(bundle);
  } catch (const Failure& failure) {
    return failure.message();
  }
  auto expected = signedBody->entries;
  std::sort(expected.begin(), expected.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

  // Both sorted by path: walk them side by side.
  std::size_t i = 0, j = 0;
  while (i < expected.size() || j < actual.size()) {
    // The smaller path is the one the other list lacks. With a, c expected and a, b, c found, the
    // second step compares c with b and reports b as not covered. The size checks come first so
    // that neither index is read past its end.
    if (j == actual.size() || (i < expected.size() && expected[i].path < actual[j].path))
      return expected[i].path + " is missing.";
    if (i == expected.size() || actual[j].path < expected[i].path)
      return actual[j].path + " is not covered by the signature.";
    if (!(expected[i] == actual[j])) return actual[j].path + " was modified.";
    ++i;
    ++j;
  }
  return std::nullopt;
}

std::optional<tw::crypto::Ed25519PublicKey> CodeSignature::publicKey(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  tw::Bytes raw;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Two digits make one byte, high digit first: "1f" gives 1 * 16 + 15 = 31, so 64 digits give 32
  // bytes.
  for (std::size_t i = 0; i < 64; i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    raw.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  if (std::all_of(raw.begin(), raw.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  try {
    return tw::crypto::Ed25519PublicKey(raw);
  } catch (const tw::Error&) {
    return std::nullopt;
  }
}

}  // namespace lark

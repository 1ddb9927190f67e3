#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TidewellKit/Support/Crypto.hpp"
#include "TidewellKit/Support/Error.hpp"

namespace lark {

// The signature of an application bundle: Contents/CodeSignature lists every folder, file and
// link of the bundle (relative path, mode, SHA-256 of a file's bytes, a link's target) with the
// bundle identifier, signed with the team's Ed25519 key. The file is one line of JSON, the signed
// bytes, followed by a line with the Base64 signature over them.
//
// Synchronous file work; call it off the main loop.
class CodeSignature {
 public:
  static constexpr const char* relativePath = "Contents/CodeSignature";

  struct Entry {
    enum class Type { directory, file, link };
    std::string path;  // relative to the bundle, "/" separated
    Type type = Type::file;
    unsigned mode = 0;   // permission bits (07777) of folders and files
    std::string sha256;  // files: lower-case hexadecimal
    std::string target;  // links: the link's text
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // A bundle that cannot be signed or read as signed (a special file, a link that leaves it, an
  // unreadable file); the text names the path.
  class Failure : public tw::Error {
   public:
    using Error::Error;
  };

  // Every entry of the bundle except the signature file, sorted by path. Fails with Failure.
  static std::vector<Entry> scan(const std::filesystem::path& bundle);

  // Writes Contents/CodeSignature for the bundle as it is now. Fails with Failure.
  static void sign(const std::filesystem::path& bundle, const std::string& bundleIdentifier,
                   const tw::crypto::Ed25519PrivateKey& key);

  // Nothing when the bundle carries a valid signature by `key` for `bundleIdentifier` and matches it
  // exactly; otherwise the reason, naming the first file that differs.
  static std::optional<std::string> verify(const std::filesystem::path& bundle, const std::string& bundleIdentifier,
                                           const tw::crypto::Ed25519PublicKey& key);

  // A public key from 64 hexadecimal digits; nothing for any other text and for the all-zero
  // placeholder, which is no key at all.
  static std::optional<tw::crypto::Ed25519PublicKey> publicKey(std::string_view hex);
};

}  // namespace lark

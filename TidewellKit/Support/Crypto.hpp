#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TidewellKit/Support/Error.hpp"
#include "TidewellKit/Support/Types.hpp"

// The cryptographic operations the system uses, over OpenSSL 3. Keys are held as their raw 32-byte
// forms; every operation builds the library's key object for the call and drops it afterwards.
namespace tw::crypto {

using Digest = std::array<std::uint8_t, 32>;
using RawKey = std::array<std::uint8_t, 32>;

// The library's own failures: wrong sizes, keys it refuses, a box that does not authenticate.
class CryptoError : public Error {
 public:
  enum class Case { incorrectKeySize, incorrectParameterSize, invalidKey, authenticationFailure, libraryFailure };
  explicit CryptoError(Case c);
  Case kind() const { return case_; }

 private:
  Case case_;
};

Digest sha256(std::span<const std::uint8_t> data);

// Incremental SHA-256 for data that arrives in pieces (files, several fields).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  // Feeds every byte of `data`, in order; an empty span feeds nothing.
  void update(std::span<const std::uint8_t> data);
  Digest finalize();

 private:
  void* ctx_;
};

// The 32 digest bytes as 32 texts of two lower-case hexadecimal digits, in digest order.
std::vector<std::string> hexByteStrings(const Digest& digest);

// Fills a buffer with cryptographically secure random bytes.
void randomBytes(std::span<std::uint8_t> out);
Bytes randomBytes(std::size_t count);

// Compares two byte strings in time that depends only on their lengths.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// ---- Ed25519 (RFC 8032) ----
class Ed25519PublicKey {
 public:
  // Throws CryptoError(incorrectKeySize) unless exactly 32 bytes, invalidKey when the library refuses them.
  explicit Ed25519PublicKey(std::span<const std::uint8_t> raw);
  const RawKey& rawRepresentation() const { return raw_; }
  // True only for a valid 64-byte signature by this key over `message`.
  bool isValidSignature(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message) const;
  friend bool operator==(const Ed25519PublicKey&, const Ed25519PublicKey&) = default;

 private:
  RawKey raw_{};
};

class Ed25519PrivateKey {
 public:
  Ed25519PrivateKey();                                            // freshly generated
  explicit Ed25519PrivateKey(std::span<const std::uint8_t> raw);  // the 32-byte seed
  ~Ed25519PrivateKey();
  Ed25519PrivateKey(const Ed25519PrivateKey&) = default;
  Ed25519PrivateKey& operator=(const Ed25519PrivateKey&) = default;
  const RawKey& rawRepresentation() const { return raw_; }
  const Ed25519PublicKey& publicKey() const { return public_; }
  // The 64-byte signature over `message`.
  Bytes signature(std::span<const std::uint8_t> message) const;

 private:
  RawKey raw_{};
  Ed25519PublicKey public_;
};

// ---- X25519 (RFC 7748) ----
class X25519PublicKey {
 public:
  explicit X25519PublicKey(std::span<const std::uint8_t> raw);
  const RawKey& rawRepresentation() const { return raw_; }
  friend bool operator==(const X25519PublicKey&, const X25519PublicKey&) = default;

 private:
  RawKey raw_{};
};

class X25519PrivateKey {
 public:
  X25519PrivateKey();
  explicit X25519PrivateKey(std::span<const std::uint8_t> raw);
  ~X25519PrivateKey();
  X25519PrivateKey(const X25519PrivateKey&) = default;
  X25519PrivateKey& operator=(const X25519PrivateKey&) = default;
  const RawKey& rawRepresentation() const { return raw_; }
  const X25519PublicKey& publicKey() const { return public_; }
  // The 32-byte shared secret; throws CryptoError when the peer's point gives no usable secret.
  RawKey sharedSecret(const X25519PublicKey& peer) const;

 private:
  RawKey raw_{};
  X25519PublicKey public_;
};

// ---- HKDF with SHA-256 (RFC 5869), extract then expand ----
Bytes hkdfSha256(std::span<const std::uint8_t> inputKeyMaterial, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::size_t outputLength);

// ---- ChaCha20-Poly1305 (RFC 8439), combined form: 12-byte nonce, ciphertext, 16-byte tag ----
namespace chachapoly {
inline constexpr std::size_t nonceSize = 12;
inline constexpr std::size_t tagSize = 16;
inline constexpr std::size_t overhead = nonceSize + tagSize;

// Seals with a fresh random nonce.
Bytes seal(const RawKey& key, std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad);
// Seals with the given nonce (known-answer tests); never reuse a nonce under one key.
Bytes seal(const RawKey& key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> plaintext,
           std::span<const std::uint8_t> aad);
// Throws CryptoError(authenticationFailure) for a box that is too short or does not authenticate.
Bytes open(const RawKey& key, std::span<const std::uint8_t> combined, std::span<const std::uint8_t> aad);
}  // namespace chachapoly

}  // namespace tw::crypto

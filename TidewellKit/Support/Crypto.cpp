/*
 * Wraps OpenSSL's SHA-256, random bytes, Ed25519, X25519, HKDF and ChaCha20-Poly1305 in small
 * types and functions. Key objects hold raw 32-byte values; signing, verifying and key agreement
 * build an EVP_PKEY from them for the length of the call. Key constructors build one too, so a key
 * the library refuses throws at construction. Errors leave through fail() as CryptoError, while
 * SHA-256 set-up and random bytes throw std::runtime_error and a signature that does not match
 * gives false. A sealed message is nonce, ciphertext and tag in that order, and open() cuts it up
 * the same way.
 */
#include "TidewellKit/Support/Crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tw::crypto {

namespace {

const char* describeCase(CryptoError::Case c) {
  switch (c) {
    case CryptoError::Case::incorrectKeySize: return "The key has the wrong size.";
    case CryptoError::Case::incorrectParameterSize: return "A cryptographic parameter has the wrong size.";
    case CryptoError::Case::invalidKey: return "The key is not valid.";
    case CryptoError::Case::authenticationFailure: return "The data could not be authenticated.";
    case CryptoError::Case::libraryFailure: return "The cryptographic library reported an error.";
  }
  // Reached only by a value that is none of the enumerators.
  return "The cryptographic library reported an error.";
}

// These deleters free OpenSSL objects when their unique_ptr goes, so a throw from fail() past such
// a pointer leaks nothing.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

[[noreturn]] void fail(CryptoError::Case c = CryptoError::Case::libraryFailure) { throw CryptoError(c); }

// The size check comes before the copy, which would otherwise run past the end of the array on
// longer input.
RawKey toRawKey(std::span<const std::uint8_t> raw) {
  if (raw.size() != 32) fail(CryptoError::Case::incorrectKeySize);
  RawKey k{};
  std::copy(raw.begin(), raw.end(), k.begin());
  return k;
}

Pkey rawPrivate(int type, const RawKey& raw) {
  Pkey p(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
  if (!p) fail(CryptoError::Case::invalidKey);
  return p;
}

Pkey rawPublic(int type, const RawKey& raw) {
  Pkey p(EVP_PKEY_new_raw_public_key(type, nullptr, raw.data(), raw.size()));
  if (!p) fail(CryptoError::Case::invalidKey);
  return p;
}

// len goes in as the room in out and comes back as the bytes written, so the second test catches a
// key of another size.
RawKey publicOf(const Pkey& p) {
  RawKey out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(p.get(), out.data(), &len) != 1 || len != out.size()) fail();
  return out;
}

RawKey generatePrivate(int type) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_id(type, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) fail();
  // Owned from here on, before the next call can fail and throw.
  Pkey p(raw);
  RawKey out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_private_key(p.get(), out.data(), &len) != 1 || len != out.size()) fail();
  return out;
}

}  // namespace

CryptoError::CryptoError(Case c) : Error(describeCase(c)), case_(c) {}

// ---- SHA-256 ----
Digest sha256(std::span<const std::uint8_t> data) {
  Sha256 h;
  h.update(data);
  return h.finalize();
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is unavailable");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

// Ends the computation: the context takes no further update after this, so an object gives one
// digest.
Digest Sha256::finalize() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
  return d;
}

std::vector<std::string> hexByteStrings(const Digest& digest) {
  std::vector<std::string> out;
  out.reserve(digest.size());
  for (auto b : digest) {
    // Two digits and the terminating zero, which the explicit length 2 below leaves out; the byte
    // 10 becomes "0a".
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    out.emplace_back(two, 2);
  }
  return out;
}

// ---- random ----
void randomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("No random bytes available");
}

Bytes randomBytes(std::size_t count) {
  Bytes b(count);
  randomBytes(b);
  return b;
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The lengths are compared openly; only the contents are compared in constant time.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- Ed25519 ----
Ed25519PublicKey::Ed25519PublicKey(std::span<const std::uint8_t> raw) : raw_(toRawKey(raw)) {
  rawPublic(EVP_PKEY_ED25519, raw_);  // lets the library refuse what it cannot use
}

bool Ed25519PublicKey::isValidSignature(std::span<const std::uint8_t> signature,
                                        std::span<const std::uint8_t> message) const {
  // A signature of the wrong length is simply not valid, so it gives false and no exception.
  if (signature.size() != 64) return false;
  auto key = rawPublic(EVP_PKEY_ED25519, raw_);
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally, so no digest is named here, and the message must go through in one
  // call rather than in pieces.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) fail();
  // Only 1 means a match; both a mismatch and an error while verifying count as not valid.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// Goes through the constructor below, so a generated key gets its public half the same way as an
// imported one.
Ed25519PrivateKey::Ed25519PrivateKey() : Ed25519PrivateKey(generatePrivate(EVP_PKEY_ED25519)) {}

// The public key is computed from raw_, so raw_ must be declared before public_ in the class:
// members are initialised in the order of declaration.
Ed25519PrivateKey::Ed25519PrivateKey(std::span<const std::uint8_t> raw)
    : raw_(toRawKey(raw)), public_(publicOf(rawPrivate(EVP_PKEY_ED25519, raw_))) {}

// OPENSSL_cleanse rather than memset, which the compiler may drop for memory that is about to die.
Ed25519PrivateKey::~Ed25519PrivateKey() { OPENSSL_cleanse(raw_.data(), raw_.size()); }

Bytes Ed25519PrivateKey::signature(std::span<const std::uint8_t> message) const {
  auto key = rawPrivate(EVP_PKEY_ED25519, raw_);
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) fail();
  Bytes sig(64);
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64) fail();
  return sig;
}

// ---- X25519 ----
X25519PublicKey::X25519PublicKey(std::span<const std::uint8_t> raw) : raw_(toRawKey(raw)) {
  rawPublic(EVP_PKEY_X25519, raw_);
}

X25519PrivateKey::X25519PrivateKey() : X25519PrivateKey(generatePrivate(EVP_PKEY_X25519)) {}

X25519PrivateKey::X25519PrivateKey(std::span<const std::uint8_t> raw)
    : raw_(toRawKey(raw)), public_(publicOf(rawPrivate(EVP_PKEY_X25519, raw_))) {}

X25519PrivateKey::~X25519PrivateKey() { OPENSSL_cleanse(raw_.data(), raw_.size()); }

// Gives the raw X25519 output, with no key derivation applied. The peer gets the same 32 bytes
// from its private key and our public one.
RawKey X25519PrivateKey::sharedSecret(const X25519PublicKey& peer) const {
  auto own = rawPrivate(EVP_PKEY_X25519, raw_);
  auto other = rawPublic(EVP_PKEY_X25519, peer.rawRepresentation());
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) fail();
  // The library refuses a low-order peer point, whose shared secret would be all zeros.
  if (EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1) fail(CryptoError::Case::invalidKey);
  RawKey out{};
  std::size_t len = out.size();
  // A derivation that fails is put down to the peer's key too, so callers see one error for both
  // steps.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) fail(CryptoError::Case::invalidKey);
  return out;
}

// ---- HKDF-SHA256 ----
Bytes hkdfSha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::size_t outputLength) {
  // HKDF numbers its 32-byte output blocks with a single byte starting at 1, so 255 blocks, or
  // 8160 bytes, is the most it can give.
  if (outputLength == 0 || outputLength > 255 * 32) fail(CryptoError::Case::incorrectParameterSize);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) fail();
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the KDF, so ours can go now, whether or not the context
  // was made.
  EVP_KDF_free(kdf);
  if (!ctx) fail();
  // OpenSSL wants non-null pointers even for empty octet strings.
  static const std::uint8_t empty = 0;
  auto ptr = [](std::span<const std::uint8_t> s) { return const_cast<std::uint8_t*>(s.empty() ? &empty : s.data()); };
  // A writable array, because OpenSSL's parameter takes a char*; the length 0 passed with it below
  // makes the library measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  // The parameters only point at the caller's key, salt and info, which must stay alive until the
  // derivation is done.
  Bytes out(outputLength);
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  // Freed before the result is looked at, since fail() throws and no unique_ptr holds this
  // context.
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) fail();
  return out;
}

// ---- ChaCha20-Poly1305 ----
namespace chachapoly {

namespace {
// Fetched once: an implicit fetch on every call costs more than sealing a small message.
const EVP_CIPHER* chachaCipher() {
  // The first call fetches, and C++ makes concurrent first calls wait for it. The cipher is kept
  // for the life of the process; a failed fetch is kept as well, so later calls throw too.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (!c) fail();
  return c;
}
}  // namespace

// Draws a fresh random nonce and leaves the rest to the overload below, which puts the nonce into
// the result for open() to find.
Bytes seal(const RawKey& key, std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad) {
  std::array<std::uint8_t, nonceSize> nonce{};
  randomBytes(nonce);
  return seal(key, nonce, plaintext, aad);
}

// The caller answers for the nonce here: using one twice under the same key breaks both the
// secrecy and the authentication of this cipher.
Bytes seal(const RawKey& key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> plaintext,
           std::span<const std::uint8_t> aad) {
  if (nonce.size() != nonceSize) fail(CryptoError::Case::incorrectParameterSize);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), chachaCipher(), nullptr, key.data(), nonce.data()) != 1) fail();
  Bytes out(overhead + plaintext.size());
  std::copy(nonce.begin(), nonce.end(), out.begin());
  int len = 0;
  // With no output buffer the data is authenticated but not encrypted. It is not part of the
  // result either, so open() must be given the same bytes again.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    fail();
  std::uint8_t* body = out.data() + nonceSize;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), body, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    fail();
  // Writes no more ciphertext, as this is a stream cipher and the body is as long as the
  // plaintext, but it completes the tag, so it must come before the tag is read.
  if (EVP_EncryptFinal_ex(ctx.get(), body + plaintext.size(), &len) != 1) fail();
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, tagSize, body + plaintext.size()) != 1) fail();
  return out;
}

Bytes open(const RawKey& key, std::span<const std::uint8_t> combined, std::span<const std::uint8_t> aad) {
  // Also keeps the subtraction below from wrapping around. Input of exactly this size is a sealed
  // empty message and opens to empty bytes.
  if (combined.size() < overhead) fail(CryptoError::Case::authenticationFailure);
  auto nonce = combined.first(nonceSize);
  auto cipher = combined.subspan(nonceSize, combined.size() - overhead);
  auto tag = combined.last(tagSize);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), chachaCipher(), nullptr, key.data(), nonce.data()) != 1) fail();
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    fail();
  Bytes out(cipher.size());
  if (!cipher.empty() &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, cipher.data(), static_cast<int>(cipher.size())) != 1)
    fail();
  // The expected tag must be set before the final step, which compares it with the computed one.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, tagSize, const_cast<std::uint8_t*>(tag.data())) != 1)
    fail();
  // Until this succeeds the bytes in out are unverified, so on a mismatch they are wiped and the
  // caller gets only the exception.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + out.size(), &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    fail(CryptoError::Case::authenticationFailure);
  }
  return out;
}

}  // namespace chachapoly

}  // namespace tw::crypto

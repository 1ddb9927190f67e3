// Known-answer tests of the crypto layer against the published vectors.
#include <gtest/gtest.h>

#include <string>

#include "TidewellKit/Support/Crypto.hpp"

using namespace tw;
using namespace tw::crypto;

namespace {

// Reads two digits per step, so "af82" gives the bytes 0xaf and 0x82. The i + 1 bound drops an
// unpaired last digit, and empty text gives empty Bytes, which the first Ed25519 vector needs for
// its message.
Bytes hex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// All fields except name are hex text: a 32-byte secret, a 32-byte public key, a message that may
// be empty, and a 64-byte signature.
struct Ed25519Vector {
  const char* name;
  const char* secret;
  const char* publicKey;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
const Ed25519Vector ed25519Vectors[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

}  // namespace

TEST(CryptoEd25519, Rfc8032Vectors) {
  for (const auto& v : ed25519Vectors) {
    // Each pass runs the same lines, so the trace is what tells which vector failed.
    SCOPED_TRACE(v.name);
    Ed25519PrivateKey key(hex(v.secret));
    EXPECT_EQ(hexString(key.publicKey().rawRepresentation()), v.publicKey);
    auto message = hex(v.message);
    auto sig = key.signature(message);
    // Ed25519 signing is deterministic, with no random input, so the signature can be compared
    // byte for byte with the published one.
    EXPECT_EQ(hexString(sig), v.signature);
    // Built from the published bytes and not from key, so verification is tested independently of
    // public key derivation.
    Ed25519PublicKey pub(hex(v.publicKey));
    EXPECT_TRUE(pub.isValidSignature(sig, message));
  }
}

TEST(CryptoEd25519, RefusesAlteredSignaturesMessagesAndWrongSizes) {
  // This vector has a two-byte message. The first one has an empty message, where flipping
  // badMessage[0] below would be out of bounds.
  const auto& v = ed25519Vectors[2];
  Ed25519PublicKey pub(hex(v.publicKey));
  auto sig = hex(v.signature);
  auto message = hex(v.message);
  auto badSig = sig;
  badSig[10] ^= 1;
  EXPECT_FALSE(pub.isValidSignature(badSig, message));
  auto badMessage = message;
  badMessage[0] ^= 1;
  EXPECT_FALSE(pub.isValidSignature(sig, badMessage));
  // A signature of 63 bytes is reported as invalid by returning false, whereas a key of the wrong
  // size throws from its constructor.
  EXPECT_FALSE(pub.isValidSignature(Bytes(sig.begin(), sig.end() - 1), message));
  EXPECT_THROW(Ed25519PublicKey(Bytes(31)), CryptoError);
  EXPECT_THROW(Ed25519PrivateKey(Bytes(33)), CryptoError);
}

TEST(CryptoEd25519, FreshKeysSignAndVerify) {
  // Default construction generates a new key, so two in a row must differ.
  Ed25519PrivateKey a, b;
  EXPECT_NE(a.rawRepresentation(), b.rawRepresentation());
  auto msg = toBytes("hello");
  EXPECT_TRUE(a.publicKey().isValidSignature(a.signature(msg), msg));
  EXPECT_FALSE(b.publicKey().isValidSignature(a.signature(msg), msg));
}

// RFC 7748, sections 5.2 (first vector) and 6.1.
TEST(CryptoX25519, Rfc7748Vectors) {
  // The published scalar is not clamped: its first byte 0xa5 has low bits that X25519 clears,
  // giving 0xa0. The expected secret is therefore reached only if the implementation clamps.
  X25519PrivateKey scalar(hex("a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec"));
  X25519PublicKey u(hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  EXPECT_EQ(hexString(scalar.sharedSecret(u)), "c3d89ff37636754fb20b47e211fff5dc8f71966b81e11e294310588b2e537259");

  X25519PrivateKey alice(hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  X25519PrivateKey bob(hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  EXPECT_EQ(hexString(alice.publicKey().rawRepresentation()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexString(bob.publicKey().rawRepresentation()),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public key, and both must arrive at
  // this same raw value.
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hexString(alice.sharedSecret(bob.publicKey())), shared);
  EXPECT_EQ(hexString(bob.sharedSecret(alice.publicKey())), shared);
}

TEST(CryptoX25519, RefusesLowOrderPointsAndWrongSizes) {
  X25519PrivateKey key;
  // The point of order 1 (u = 0) gives an all-zero secret, which must never become a key.
  EXPECT_THROW(key.sharedSecret(X25519PublicKey(Bytes(32, 0))), CryptoError);
  EXPECT_THROW(X25519PublicKey(Bytes(33)), CryptoError);
}

// RFC 5869, appendix A, test cases 1 to 3.
TEST(CryptoHkdf, Rfc5869Vectors) {
  struct Case {
    const char* ikm;
    const char* salt;
    const char* info;
    // Output length in bytes. HKDF-SHA256 produces 32 bytes per round, so 42 takes two rounds and
    // 82 takes three (32 + 32 + 18), with the last one cut short.
    std::size_t length;
    const char* okm;
  } cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.okm);
    EXPECT_EQ(hexString(hkdfSha256(hex(c.ikm), hex(c.salt), hex(c.info), c.length)), c.okm);
  }
}

// RFC 8439, section 2.8.2.
TEST(CryptoChaChaPoly, Rfc8439AeadVector) {
  RawKey key{};
  // Fills the key with the RFC's byte sequence 0x80, 0x81 and so on.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  auto nonce = hex("070000004041424344454647");
  auto aad = hex("50515253c0c1c2c3c4c5c6c7");
  auto plaintext = toBytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.");
  // The ciphertext, as long as the plaintext, followed by the 16-byte tag, which is the last 32
  // hex digits.
  std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6"
      "a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  // This overload takes the nonce from the caller, which is what makes the result reproducible.
  // The overload without a nonce gives a different box on each call.
  auto box = chachapoly::seal(key, nonce, plaintext, aad);
  // The box is nonce (12), ciphertext (114 here) and tag (16), 142 bytes in all. This must be an
  // ASSERT, because the span slices below are undefined on a box that is too short.
  ASSERT_EQ(box.size(), plaintext.size() + chachapoly::overhead);
  EXPECT_EQ(hexString(std::span(box).first(12)), "070000004041424344454647");
  EXPECT_EQ(hexString(std::span(box).subspan(12)), expected);
  EXPECT_EQ(chachapoly::open(key, box, aad), plaintext);
}

TEST(CryptoChaChaPoly, RefusesEveryAlteration) {
  RawKey key{};
  key[0] = 7;
  auto aad = toBytes("a|b");
  auto box = chachapoly::seal(key, toBytes("secret"), aad);
  // The box for "secret" has 34 bytes: 0 to 11 are the nonce, 12 to 17 the ciphertext and 18 to 33
  // the tag. Damage to any of the three must make open throw instead of returning altered
  // plaintext.
  for (std::size_t i = 0; i < box.size(); ++i) {
    auto damaged = box;
    damaged[i] ^= 0x40;
    EXPECT_THROW(chachapoly::open(key, damaged, aad), CryptoError) << "byte " << i;
  }
  // The associated data is not stored in the box, so the opener has to supply exactly the bytes
  // used for sealing.
  EXPECT_THROW(chachapoly::open(key, box, toBytes("b|a")), CryptoError);
  RawKey other = key;
  other[1] = 1;
  EXPECT_THROW(chachapoly::open(other, box, aad), CryptoError);
  // One byte less than the 28 that nonce and tag need, so no valid box can be this short.
  EXPECT_THROW(chachapoly::open(key, Bytes(27), aad), CryptoError);
  // Random nonces: the same plaintext never seals to the same box twice.
  EXPECT_NE(chachapoly::seal(key, toBytes("secret"), aad), box);
  // An empty plaintext seals to the bare overhead and opens again.
  auto empty = chachapoly::seal(key, Bytes{}, aad);
  EXPECT_EQ(empty.size(), 28u);
  EXPECT_TRUE(chachapoly::open(key, empty, aad).empty());
}

TEST(CryptoSha256, IncrementalEqualsOneShotAndHexPairs) {
  auto data = toBytes("The quick brown fox jumps over the lazy dog");
  Sha256 h;
  // The split falls inside SHA-256's 64-byte block, so the hasher has to keep a partial block
  // between calls. The empty update that follows must leave that state unchanged.
  h.update(std::span(data).first(10));
  h.update(Bytes{});
  h.update(std::span(data).subspan(10));
  auto digest = h.finalize();
  EXPECT_EQ(digest, sha256(data));
  EXPECT_EQ(hexString(digest), "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
  auto pairs = hexByteStrings(sha256(Bytes{}));
  ASSERT_EQ(pairs.size(), 32u);
  std::string joined;
  for (const auto& p : pairs) {
    EXPECT_EQ(p.size(), 2u);
    joined += p;
  }
  EXPECT_EQ(joined, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Digest small{};
  // A byte below 0x10 must keep its leading zero. Written as "a", it would shorten the joined
  // digest and make it ambiguous.
  small[0] = 0x0a;
  EXPECT_EQ(hexByteStrings(small)[0], "0a");
}

/*
 * Checks a device's relay identity: its raw form, the id derived from its signing key, the login
 * signature, the size checks on public keys, and its storage in the keychain. The keychain tests
 * share one service name, and each starts with its own in-memory keychain, whose primary and
 * legacy stores it fills, makes fail or inspects directly. They hold loadOrCreate to one rule: an
 * identity is created where none is found, but a damaged item or a failing store makes it throw.
 */
#include <gtest/gtest.h>

#include "TidewellKit/Relay/RelayIdentity.hpp"
#include "TidewellKit/Relay/TWKeychain.hpp"
#include "TidewellKit/Support/Json.hpp"
#include "tests/TidewellKit/Relay/KeychainTestSupport.hpp"

using namespace tw;
namespace st = platform::secret_status;

namespace {
const std::string service = "app.larkspire.Tests.relay-identity";
// Has to name the same item RelayIdentity uses, because the tests plant and read that item
// directly.
const platform::SecretQuery identityItem{.service = service, .account = "identity"};

bool isLowerHex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Borrows the characters without copying them, so the text must outlive the span; the string
// literals passed here do.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

TEST(RelayIdentity, RawFormRoundTripsAndWrongLengthsFail) {
  RelayIdentity identity;
  auto raw = identity.rawRepresentation();
  ASSERT_EQ(raw.size(), 64u);
  RelayIdentity again(raw);
  EXPECT_EQ(again.id(), identity.id());
  EXPECT_EQ(again.publicKeys(), identity.publicKeys());
  // Covers empty input and one byte either side of the 64 that are accepted.
  for (std::size_t n : {0, 63, 65}) {
    try {
      RelayIdentity bad{Bytes(n, 1)};
      FAIL() << n;
    } catch (const RelayCryptoError& e) {
      EXPECT_EQ(e, RelayCryptoError::invalidKey());
      EXPECT_STREQ(e.what(), "Invalid key.");
    }
  }
}

TEST(RelayIdentity, PeerIdIsTheHexDigestOfTheSigningKey) {
  RelayIdentity identity;
  EXPECT_TRUE(isLowerHex64(identity.id()));
  EXPECT_EQ(identity.id(), RelayIdentity::idForSigningKey(identity.publicKeys().signing));
  EXPECT_EQ(identity.id(), identity.publicKeys().id());
  EXPECT_NE(identity.id(), RelayIdentity().id());
  // This is the well-known SHA-256 digest of no input, which pins the hash. It also shows that
  // deriving an id does not check the key's length.
  EXPECT_EQ(RelayIdentity::idForSigningKey({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(RelayIdentity, AuthSignatureCoversThePrefixAndTheNonceOnly) {
  RelayIdentity identity;
  crypto::Ed25519PublicKey key(identity.publicKeys().signing);
  auto sig = identity.authSignature("nonce-123");
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_TRUE(key.isValidSignature(sig, bytesOf("tidewell-relay-login:nonce-123")));
  EXPECT_FALSE(key.isValidSignature(sig, bytesOf("nonce-123")));
  // The prefix ties a signature to its purpose: the same nonce behind another prefix must not
  // verify, or a login signature could be passed off as something else.
  EXPECT_FALSE(key.isValidSignature(sig, bytesOf("tidewell-relay-not-pairednonce-123")));
  EXPECT_TRUE(key.isValidSignature(identity.authSignature(""), bytesOf("tidewell-relay-login:")));
}

TEST(PeerKeys, ConstructorValidatesSizesAndDecodingDoesNot) {
  RelayIdentity identity;
  auto keys = identity.publicKeys();
  EXPECT_NO_THROW(validatedPeerKeys(keys.signing, keys.agreement));
  EXPECT_THROW(validatedPeerKeys(Bytes(31), keys.agreement), RelayCryptoError);
  EXPECT_THROW(validatedPeerKeys(keys.signing, Bytes(33)), RelayCryptoError);

  auto encoder = json::platformDefaultEncoder();
  auto text = encoder.encode(keys);
  EXPECT_EQ(json::platformDefaultDecoder().decode<PeerKeys>(text), keys);
  // These texts decode to 31 bytes and none, and both are accepted: sizes are checked in
  // validatedPeerKeys, not while decoding, so keys read from JSON may have a wrong length. A
  // missing key is still an error.
  auto shortKeys = json::platformDefaultDecoder().decode<PeerKeys>(
      R"({"signing":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==","agreement":""})");
  EXPECT_EQ(shortKeys.signing.size(), 31u);
  EXPECT_THROW(json::platformDefaultDecoder().decode<PeerKeys>(R"({"signing":""})"), json::DecodingError);
}

TEST(RelayIdentityKeychain, LoadOrCreateStoresOnceThenLoads) {
  larktest::ScopedMemoryKeychain keychain;
  EXPECT_EQ(RelayIdentity::load(service), std::nullopt);
  auto first = RelayIdentity::loadOrCreate(service);
  auto item = keychain.primary->item(identityItem);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->label, "Larkspire device keys");
  EXPECT_EQ(item->data, first.rawRepresentation());
  // Every new identity has its own key and id, so an equal id means the stored one was loaded, not
  // a second one created.
  EXPECT_EQ(RelayIdentity::loadOrCreate(service).id(), first.id());
  auto loaded = RelayIdentity::load(service);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->id(), first.id());
}

TEST(RelayIdentityKeychain, DamagedItemIsNeverReplaced) {
  larktest::ScopedMemoryKeychain keychain;
  keychain.primary->add(identityItem, Bytes(10, 7), std::nullopt);
  try {
    RelayIdentity::loadOrCreate(service);
    FAIL();
  } catch (const RelayCryptoError& e) {
    EXPECT_STREQ(e.what(), "Invalid key.");
  }
  // Overwriting the item would give the device a new id, so the bytes must stay as planted. load
  // reports the same damage as nothing, so an empty result from it does not prove that the
  // keychain has no item.
  EXPECT_EQ(keychain.primary->item(identityItem)->data, Bytes(10, 7));
  EXPECT_EQ(RelayIdentity::load(service), std::nullopt);
}

TEST(RelayIdentityKeychain, KeychainFailuresReachTheCallerAndNothingHalfMadeRemains) {
  larktest::ScopedMemoryKeychain keychain;
  keychain.primary->failFind = st::collectionLocked;
  EXPECT_THROW(RelayIdentity::loadOrCreate(service), TWKeychain::KeychainError);
  EXPECT_EQ(RelayIdentity::load(service), std::nullopt);  // load never fails
  // Finding must work again, or the next call would fail at the lookup and never reach the add
  // that is meant to fail.
  keychain.primary->failFind = st::success;
  keychain.primary->failAdd = st::writeFailed;
  EXPECT_THROW(RelayIdentity::loadOrCreate(service), TWKeychain::KeychainError);
  EXPECT_EQ(keychain.primary->count(), 0u);
}

TEST(RelayIdentityKeychain, IdentityInTheLegacyStoreIsMovedAndKept) {
  larktest::ScopedMemoryKeychain keychain;
  RelayIdentity old;
  keychain.legacy->add(identityItem, old.rawRepresentation(), "Larkspire device keys");
  EXPECT_EQ(RelayIdentity::loadOrCreate(service).id(), old.id());
  // The item is moved, not copied: the legacy store ends up empty, and the label arrives in the
  // primary store with the data.
  EXPECT_EQ(keychain.legacy->count(), 0u);
  EXPECT_EQ(keychain.primary->item(identityItem)->label, "Larkspire device keys");
}

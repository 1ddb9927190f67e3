/*
 * Checks that two identities derive one shared pair key from opposite ends and that boxes sealed
 * with it open only with the right key, sender and recipient. A stored vector ties the derivation
 * to fixed bytes, while the other tests use random identities. Failures to open go through one
 * helper, which expects the same error whatever the cause.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TidewellKit/Relay/PairKey.hpp"
#include "tests/support/TestSupport.hpp"

using namespace tw;

namespace {

// Reads two digits per byte, so "0aff" gives 10 and 255; a lone last digit is dropped.
Bytes hex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// Another type of exception is not caught here and fails the calling test, so damage of every
// tested kind has to surface as this one error with this one text.
void expectDecryptionFailed(const PairKey& key, const Bytes& box, std::string_view from, std::string_view to) {
  try {
    key.open(box, from, to);
    ADD_FAILURE() << "opened";
  } catch (const RelayCryptoError& e) {
    EXPECT_EQ(e, RelayCryptoError::decryptionFailed());
    EXPECT_STREQ(e.what(), "The message could not be decrypted.");
  }
}

struct Pair {
  // Members are initialised in the order of declaration, so the identities have to stand before
  // the two keys made from them.
  RelayIdentity mac, device;
  PairKey macSide{mac, device.publicKeys()};
  PairKey deviceSide{device, mac.publicKeys()};
};

}  // namespace

// A vector of our own, made once by an independent implementation: every participant that derives
// the pair key of these two identities must get these bytes, and open this box.
TEST(PairKey, FixtureVectorFromTwoFixedIdentities) {
  auto text = larktest::readText(LARKSPIRE_SOURCE_DIR "/tests/TidewellKit/Relay/fixtures/pair-key-vector.json");
  auto v = nlohmann::json::parse(text);
  RelayIdentity mac(hex(v["macIdentity"].get<std::string>()));
  RelayIdentity device(hex(v["deviceIdentity"].get<std::string>()));
  EXPECT_EQ(hexString(mac.publicKeys().signing), v["macSigningPublicKey"]);
  EXPECT_EQ(hexString(mac.publicKeys().agreement), v["macAgreementPublicKey"]);
  EXPECT_EQ(hexString(device.publicKeys().signing), v["deviceSigningPublicKey"]);
  EXPECT_EQ(hexString(device.publicKeys().agreement), v["deviceAgreementPublicKey"]);
  EXPECT_EQ(mac.id(), v["macID"]);
  EXPECT_EQ(device.id(), v["deviceID"]);

  PairKey macSide(mac, device.publicKeys());
  PairKey deviceSide(device, mac.publicKeys());
  EXPECT_EQ(hexString(macSide.rawRepresentation()), v["pairKey"]);
  EXPECT_EQ(macSide, deviceSide);
  auto opened = deviceSide.open(hex(v["sealedFromMacToDevice"].get<std::string>()), mac.id(), device.id());
  EXPECT_EQ(toString(opened), v["sealedPlaintext"]);
}

TEST(PairKey, BothSidesDeriveTheSameKeyAndSealForOneDirection) {
  Pair p;
  EXPECT_EQ(p.macSide.rawRepresentation(), p.deviceSide.rawRepresentation());
  EXPECT_EQ(std::hash<PairKey>{}(p.macSide), std::hash<PairKey>{}(p.deviceSide));
  auto box = p.macSide.seal(toBytes("hello"), p.mac.id(), p.device.id());
  // Sealing adds 28 bytes to the plaintext: 5 become 33 here, and an empty message becomes 28 in
  // the next test.
  EXPECT_EQ(box.size(), 5u + 28u);
  EXPECT_EQ(p.deviceSide.open(box, p.mac.id(), p.device.id()), toBytes("hello"));
  // The box is bound to sender and recipient in that order, so even the right key fails when the
  // ids are exchanged.
  expectDecryptionFailed(p.deviceSide, box, p.device.id(), p.mac.id());  // swapped
  expectDecryptionFailed(p.deviceSide, box, p.mac.id(), RelayIdentity().id());
  Pair other;
  expectDecryptionFailed(other.macSide, box, p.mac.id(), p.device.id());
}

TEST(PairKey, SealedBoxesAreFreshAndShortOrDamagedOnesFail) {
  Pair p;
  auto from = p.mac.id(), to = p.device.id();
  auto one = p.macSide.seal(toBytes("same"), from, to);
  auto two = p.macSide.seal(toBytes("same"), from, to);
  // The same text sealed twice must differ, or anyone watching could tell that a message was
  // repeated.
  EXPECT_NE(one, two);
  EXPECT_EQ(p.macSide.open(two, from, to), toBytes("same"));
  auto empty = p.macSide.seal({}, from, to);
  EXPECT_EQ(empty.size(), 28u);
  EXPECT_TRUE(p.macSide.open(empty, from, to).empty());
  // One byte less than the smallest possible box, the sealed empty message.
  expectDecryptionFailed(p.macSide, Bytes(27), from, to);
  auto badTag = empty;
  badTag.back() ^= 1;
  expectDecryptionFailed(p.macSide, badTag, from, to);
  // Flips a bit inside the box instead of in its last byte, so damage is noticed in both places.
  auto badBody = one;
  badBody[14] ^= 1;
  expectDecryptionFailed(p.macSide, badBody, from, to);
}

// With the same identity at both ends the two public keys are equal, so the derivation must not
// depend on one differing from the other.
TEST(PairKey, SameSigningKeyOnBothSidesStillDerives) {
  RelayIdentity self;
  EXPECT_NO_THROW(PairKey(self, self.publicKeys()));
}

TEST(PairKey, RawRepresentationAndBadPeerKeys) {
  Pair p;
  PairKey copy(p.macSide.rawRepresentation());
  EXPECT_EQ(copy, p.macSide);
  // One byte below and one above the required 32.
  for (std::size_t n : {31, 33}) {
    try {
      PairKey bad{Bytes(n)};
      FAIL();
    } catch (const RelayCryptoError& e) {
      EXPECT_STREQ(e.what(), "Invalid key.");
    }
  }
  PeerKeys shortAgreement;
  // The signing key is a good one, so the agreement key alone can cause the throw.
  shortAgreement.signing = p.device.publicKeys().signing;
  shortAgreement.agreement = Bytes(31);
  EXPECT_THROW(PairKey(p.mac, shortAgreement), crypto::CryptoError);
  PeerKeys lowOrder = shortAgreement;
  // This key has the right length, so a check of the length alone would not refuse it.
  lowOrder.agreement = Bytes(32, 0);
  EXPECT_THROW(PairKey(p.mac, lowOrder), crypto::CryptoError);
}

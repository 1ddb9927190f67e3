/*
 * Checks the relay's packet format, in which the first byte gives the kind and the rest is the
 * body. Kind 1 holds a sealed box, taken unread to the end of the packet; kind 3 holds a
 * not-paired notice in JSON, which must decode along with the packet. An empty packet or unknown
 * kind is a RelayCryptoError, whereas a bad notice surfaces as the JSON decoder's own error.
 */
#include "TidewellKit/Relay/RelayPacket.hpp"

#include <gtest/gtest.h>

#include "TidewellKit/Relay/NotPairedNotice.hpp"
#include "TidewellKit/Relay/RelayIdentity.hpp"
#include "tests/TidewellKit/Relay/RelayErrorOf.hpp"
#include "tests/TidewellKit/Relay/RelayTestTime.hpp"

using namespace tw;
using larktest::relayError;
using relaytest::now;


TEST(RelayPacket, DecodeRefusesEmptyAndUnknownKinds) {
  EXPECT_EQ(relayError([] { RelayPacket::decode(Bytes{}); }), RelayCryptoError::invalidPacket("empty"));
  // Kind 2 lies between the two known kinds and is still refused; the message gives the number in
  // decimal.
  auto e = relayError([] { RelayPacket::decode(Bytes{0x02, 0xff}); });
  EXPECT_EQ(e, RelayCryptoError::invalidPacket("unknown kind 2"));
  EXPECT_STREQ(e.what(), "Invalid message: unknown kind 2");
  EXPECT_EQ(relayError([] { RelayPacket::decode(Bytes{0xff}); }), RelayCryptoError::invalidPacket("unknown kind 255"));
}

TEST(RelayPacket, SealedBodyRunsToTheEndAndMayBeEmpty) {
  auto p = RelayPacket::decode(Bytes{0x01});
  // An empty box is still a box: presence and emptiness are separate answers.
  ASSERT_TRUE(p.sealedBox());
  EXPECT_TRUE(p.sealedBox()->empty());
  auto q = RelayPacket::decode(Bytes{0x01, 9, 8, 7});
  EXPECT_EQ(*q.sealedBox(), (Bytes{9, 8, 7}));
}

TEST(RelayPacket, NoticeMustDecode) {
  Bytes missing{0x03, '{', '}'};
  EXPECT_THROW(RelayPacket::decode(missing), json::DecodingError);
  Bytes garbage{0x03, 'x'};
  EXPECT_THROW(RelayPacket::decode(garbage), json::DecodingError);
  auto text = std::string(R"({"signature":"AAEC","sentAt":1001.5})");
  Bytes ok{0x03};
  ok.insert(ok.end(), text.begin(), text.end());
  auto p = RelayPacket::decode(ok);
  ASSERT_TRUE(p.notice());
  EXPECT_EQ(p.notice()->sentAt, 1001.5);
  EXPECT_EQ(p.notice()->signature, (Bytes{0, 1, 2}));
}

TEST(RelayPacket, EncodedPacketsDecodeToEqualOnes) {
  RelayIdentity identity;
  for (const auto& packet : {RelayPacket::sealed(Bytes{1, 2, 3}), RelayPacket::sealed({}),
                             RelayPacket::notPaired(NotPairedNotice(identity, RelayIdentity().id(), now))}) {
    auto bytes = packet.encoded();
    // The enum's value is the byte on the wire, so renumbering the kinds would change the format.
    EXPECT_EQ(bytes[0], static_cast<std::uint8_t>(packet.kind()));
    EXPECT_EQ(RelayPacket::decode(bytes), packet);
  }
}

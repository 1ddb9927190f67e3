#include <gtest/gtest.h>

#include <chrono>

#include "TidewellKit/Relay/NotPairedNotice.hpp"
#include "TidewellKit/Relay/RelayIdentity.hpp"
#include "TidewellKit/Relay/RelayPacket.hpp"
#include "TidewellKit/Relay/ReplayGuard.hpp"
#include "tests/TidewellKit/Relay/RelayErrorOf.hpp"

using namespace tw;
using larktest::relayError;
using namespace std::chrono_literals;

namespace {

Date at(double seconds) { return dateFromSecondsSince1970(seconds); }
const Date now = at(1'800'000'000);

}  // namespace

TEST(RelayPacket, DecodeRefusesEmptyAndUnknownKinds) {
  EXPECT_EQ(relayError([] { RelayPacket::decode(Bytes{}); }), RelayCryptoError::invalidPacket("empty"));
  auto e = relayError([] { RelayPacket::decode(Bytes{0x02, 0xff}); });
  EXPECT_EQ(e, RelayCryptoError::invalidPacket("unknown kind 2"));
  EXPECT_STREQ(e.what(), "Invalid message: unknown kind 2");
  EXPECT_EQ(relayError([] { RelayPacket::decode(Bytes{0xff}); }), RelayCryptoError::invalidPacket("unknown kind 255"));
}

TEST(RelayPacket, SealedBodyRunsToTheEndAndMayBeEmpty) {
  auto p = RelayPacket::decode(Bytes{0x01});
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
    EXPECT_EQ(bytes[0], static_cast<std::uint8_t>(packet.kind()));
    EXPECT_EQ(RelayPacket::decode(bytes), packet);
  }
}

TEST(ReplayGuard, SecondSightingFailsAndKeepsTheNewTime) {
  ReplayGuard guard;
  auto id = Uuid::random();
  guard.check(id, now - 10s, now);
  EXPECT_EQ(relayError([&] { guard.check(id, now - 5s, now); }), RelayCryptoError::replayedMessage());
  EXPECT_EQ(guard.size(), 1u);
  guard.check(Uuid::random(), now, now);
  EXPECT_EQ(guard.size(), 2u);
}

TEST(ReplayGuard, PrunesOnlyAboveThresholdAndOnlyEntriesAtLeast600SecondsOld) {
  struct Case {
    const char* name;
    int old;     // entries exactly 600 s old
    int young;   // entries 599 s old
    int future;  // entries from the future
    std::size_t expectedAfter;
  } cases[] = {
      {"501 young: nothing removed", 0, 501, 0, 502},
      {"100 of 501 exactly 600 s old", 100, 401, 0, 402},
      {"500 entries: no pruning yet", 100, 400, 0, 501},
      {"future entries are kept", 100, 301, 100, 402},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayGuard guard;
    for (int i = 0; i < c.old; ++i) guard.check(Uuid::random(), now - 600s, now - 600s);
    for (int i = 0; i < c.young; ++i) guard.check(Uuid::random(), now - 599s, now - 599s);
    for (int i = 0; i < c.future; ++i) guard.check(Uuid::random(), now + 100s, now);
    guard.check(Uuid::random(), now, now);
    EXPECT_EQ(guard.size(), c.expectedAfter);
  }
}

TEST(ReplayGuard, ARecentIdIsNeverForgottenByPruning) {
  ReplayGuard guard;
  auto id = Uuid::random();
  guard.check(id, now - 299s, now - 299s);
  for (int i = 0; i < 600; ++i) guard.check(Uuid::random(), now - 900s, now - 900s);
  EXPECT_THROW(guard.check(id, now, now), RelayCryptoError);
}

// A replay replaces the entry's time, and pruning judges the entry by the new time only.
TEST(ReplayGuard, PruningGoesByTheTimeOfTheLastSighting) {
  struct Case {
    const char* name;
    std::chrono::seconds first, second;
    bool kept;
  } cases[] = {
      {"old, then seen again recently: kept", -900s, -10s, true},
      {"recent, then seen again with an old time: pruned", -10s, -900s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayGuard guard;
    auto id = Uuid::random();
    guard.check(id, now + c.first, now);
    EXPECT_THROW(guard.check(id, now + c.second, now), RelayCryptoError);
    for (int i = 0; i < 501; ++i) guard.check(Uuid::random(), now - 900s, now - 900s);
    guard.check(Uuid::random(), now, now);
    EXPECT_EQ(guard.contains(id), c.kept);
    EXPECT_EQ(guard.size(), c.kept ? 2u : 1u);
  }
}

TEST(NotPairedNotice, SentAtIsRoundedHalfAwayFromZeroAndTextHasItsShape) {
  RelayIdentity identity;
  auto to = RelayIdentity().id();
  EXPECT_EQ(NotPairedNotice(identity, to, at(1000.5)).sentAt, 1001);
  EXPECT_EQ(NotPairedNotice(identity, to, at(1000.4)).sentAt, 1000);
  auto text = NotPairedNotice::signedText(identity.id(), to, 1'800'000'000);
  EXPECT_EQ(text.size(), 165u);
  EXPECT_EQ(text, "tidewell-relay-not-paired" + identity.id() + ":" + to + ":1800000000");
  EXPECT_EQ(NotPairedNotice::signedText("a", "b", -12.9), "tidewell-relay-not-paireda:b:-12");
}

TEST(NotPairedNotice, VerifiesOnlyForItsRecipientSenderAndTime) {
  RelayIdentity sender, recipient, stranger;
  NotPairedNotice notice(sender, recipient.id(), now);
  EXPECT_NO_THROW(notice.verify(sender.publicKeys(), recipient.id(), now));
  EXPECT_NO_THROW(notice.verify(sender.publicKeys(), recipient.id(), now + 299s));
  EXPECT_EQ(relayError([&] { notice.verify(sender.publicKeys(), stranger.id(), now); }),
            RelayCryptoError::invalidSignature());
  EXPECT_EQ(relayError([&] { notice.verify(stranger.publicKeys(), recipient.id(), now); }),
            RelayCryptoError::invalidSignature());
  auto later = notice;
  later.sentAt += 1;
  EXPECT_EQ(relayError([&] { later.verify(sender.publicKeys(), recipient.id(), now); }),
            RelayCryptoError::invalidSignature());
}

TEST(NotPairedNotice, StaleIsCheckedBeforeTheSignature) {
  RelayIdentity sender, recipient;
  NotPairedNotice notice(sender, recipient.id(), now);
  PeerKeys broken;  // not even a key: the window must refuse first
  for (auto when : {now + 300s, now - 300s, now + 1h}) {
    EXPECT_EQ(relayError([&] { notice.verify(broken, recipient.id(), when); }), RelayCryptoError::staleMessage());
  }
  auto nan = notice;
  nan.sentAt = std::nan("");
  EXPECT_EQ(relayError([&] { nan.verify(sender.publicKeys(), recipient.id(), now); }),
            RelayCryptoError::staleMessage());
  EXPECT_THROW(notice.verify(broken, recipient.id(), now), crypto::CryptoError);
}

TEST(NotPairedNotice, FractionalSentAtVerifiesAgainstTruncatedSeconds) {
  RelayIdentity sender, recipient;
  double sentAt = secondsSince1970(now) + 0.75;
  auto text = NotPairedNotice::signedText(sender.id(), recipient.id(), sentAt);
  auto sig = sender.signingKey().signature(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  NotPairedNotice notice(sentAt, sig);
  EXPECT_NO_THROW(notice.verify(sender.publicKeys(), recipient.id(), now));
}

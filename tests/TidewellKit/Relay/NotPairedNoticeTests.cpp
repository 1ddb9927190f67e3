/*
 * Checks the signed notice with which one side tells another that it is not paired. The tests make
 * real identities, sign a notice with one of them and verify it against chosen public keys, a
 * recipient id and a clock. They pin down how the time enters the signed text, and that the time
 * window is judged before the signature.
 */
#include "TidewellKit/Relay/NotPairedNotice.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "TidewellKit/Relay/RelayIdentity.hpp"
#include "tests/TidewellKit/Relay/RelayErrorOf.hpp"
#include "tests/TidewellKit/Relay/RelayTestTime.hpp"

using namespace tw;
using larktest::relayError;
using relaytest::at;
using relaytest::now;
using namespace std::chrono_literals;

TEST(NotPairedNotice, SentAtIsRoundedHalfAwayFromZeroAndTextHasItsShape) {
  RelayIdentity identity;
  auto to = RelayIdentity().id();
  // Rounding half to even would give 1000 here, so 1001 fixes the rule.
  EXPECT_EQ(NotPairedNotice(identity, to, at(1000.5)).sentAt, 1001);
  EXPECT_EQ(NotPairedNotice(identity, to, at(1000.4)).sentAt, 1000);
  auto text = NotPairedNotice::signedText(identity.id(), to, 1'800'000'000);
  // The prefix has 25 characters, the two ids 64 each, the colons 2 and the time 10, which makes
  // 165.
  EXPECT_EQ(text.size(), 165u);
  EXPECT_EQ(text, "tidewell-relay-not-paired" + identity.id() + ":" + to + ":1800000000");
  // The signed text cuts the fraction off toward zero; rounding down would give -13.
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
  // One second more is still well inside the window, so only the signature, which covers the time,
  // can refuse this copy.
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
  // Every ordered comparison with NaN is false, so a check that merely asks whether the age is too
  // large would let this through.
  auto nan = notice;
  nan.sentAt = std::nan("");
  EXPECT_EQ(relayError([&] { nan.verify(sender.publicKeys(), recipient.id(), now); }),
            RelayCryptoError::staleMessage());
  // Inside the window the same broken keys do reach the key code, which shows that the refusals
  // above came from the time.
  EXPECT_THROW(notice.verify(broken, recipient.id(), now), crypto::CryptoError);
}

TEST(NotPairedNotice, FractionalSentAtVerifiesAgainstTruncatedSeconds) {
  RelayIdentity sender, recipient;
  double sentAt = secondsSince1970(now) + 0.75;
  auto text = NotPairedNotice::signedText(sender.id(), recipient.id(), sentAt);
  // Signed by hand, because the constructor that takes an identity rounds the time and could not
  // keep the .75.
  auto sig = sender.signingKey().signature(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  NotPairedNotice notice(sentAt, sig);
  EXPECT_NO_THROW(notice.verify(sender.publicKeys(), recipient.id(), now));
}

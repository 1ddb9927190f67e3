/*
 * Checks two wrappers around a pair key. SealedEnvelope puts an eight-byte sending time before the
 * message's JSON and refuses to open it when that time is 300 seconds or more from the present, in
 * either direction; SealedValue turns a value into base64 text and carries no time. Both bind the
 * ids of sender and receiver in that order. Some tests use the pair key directly, to read the
 * plaintext or to seal a malformed one that the wrapper would not produce.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "TidewellKit/Protocol/TWEnvelope.hpp"
#include "TidewellKit/Relay/PairKey.hpp"
#include "TidewellKit/Relay/SealedEnvelope.hpp"
#include "TidewellKit/Relay/SealedValue.hpp"
#include "tests/TidewellKit/Relay/RelayErrorOf.hpp"

using namespace tw;
using larktest::relayError;
using namespace std::chrono_literals;

namespace {

const Date now = dateFromSecondsSince1970(1'800'000'000.123);

struct Peers {
  RelayIdentity mac, device;
  PairKey key{mac, device.publicKeys()};
};

TWEnvelope envelope() {
  return TWEnvelope{.id = Uuid::random(), .replyTo = Uuid::random(), .message = TWMessage::listProjects()};
}

// Writes the stamp with the highest byte first: 258, for example, becomes six zero bytes, then 1
// and 2. The shift count must be signed, or the loop would never end.
Bytes stamped(std::uint64_t millis, std::string_view rest) {
  Bytes b;
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(millis >> s));
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

}  // namespace

TEST(SealedEnvelope, SealsAndOpensWithItsSendingTime) {
  Peers p;
  auto env = envelope();
  auto box = SealedEnvelope::seal(env, p.key, p.mac.id(), p.device.id(), now);
  auto opened = SealedEnvelope::open(box, p.key, p.mac.id(), p.device.id(), now + 2s);
  EXPECT_EQ(opened.envelope, env);
  // Millisecond precision survives; finer parts are dropped.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(opened.sentAt.time_since_epoch()).count(),
            1'800'000'000'123LL);
  // The time is fresh here, so the swapped ids are what makes this fail.
  EXPECT_THROW(SealedEnvelope::open(box, p.key, p.device.id(), p.mac.id(), now), RelayCryptoError);
}

TEST(SealedEnvelope, PlaintextStartsWithTheBigEndianMillisecondsAndTheWireJson) {
  Peers p;
  auto env = envelope();
  auto box = SealedEnvelope::seal(env, p.key, p.mac.id(), p.device.id(), now);
  // Opening with the pair key alone skips the time check and the JSON decoding and gives the raw
  // plaintext.
  auto plain = p.key.open(box, p.mac.id(), p.device.id());
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 8), stamped(1'800'000'000'123ULL, ""));
  EXPECT_EQ(Bytes(plain.begin() + 8, plain.end()), env.encoded());
  // The stamp is the millisecond the time lies in: neither the one before nor the one after.
  for (auto past : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(999'999)}) {
    SCOPED_TRACE(past.count());
    // Built from whole milliseconds, so the starting point is exact. With nothing added, a slight
    // error downwards would give ...001; with 999,999 ns added, rounding up would give ...003.
    // Both must give ...002.
    const Date sent = Date(std::chrono::milliseconds(1'740'823'500'002)) + past;
    auto opened =
        p.key.open(SealedEnvelope::seal(env, p.key, p.mac.id(), p.device.id(), sent), p.mac.id(), p.device.id());
    EXPECT_EQ(Bytes(opened.begin(), opened.begin() + 8), stamped(1'740'823'500'002ULL, ""));
  }
}

TEST(SealedEnvelope, FreshnessWindowIsExclusiveAt300Seconds) {
  Peers p;
  auto box = SealedEnvelope::seal(envelope(), p.key, p.mac.id(), p.device.id(), now);
  struct Case {
    std::chrono::seconds offset;
    bool fresh;
  } cases[] = {{299s, true}, {-299s, true}, {300s, false}, {-300s, false}, {3600s, false}};
  // The limit itself is already stale, 299 s is not, and a sender whose clock runs ahead is
  // treated like one that is late.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset.count());
    if (c.fresh) {
      EXPECT_NO_THROW(SealedEnvelope::open(box, p.key, p.mac.id(), p.device.id(), now + c.offset));
    } else {
      EXPECT_EQ(relayError([&] { SealedEnvelope::open(box, p.key, p.mac.id(), p.device.id(), now + c.offset); }),
                RelayCryptoError::staleMessage());
    }
  }
}

TEST(SealedEnvelope, ASenderBefore1970WritesZeroAndIsStale) {
  Peers p;
  // The stamp is unsigned and cannot hold a time before 1970. Five seconds before it is written as
  // 0; a plain conversion would wrap round to a huge value.
  auto box = SealedEnvelope::seal(envelope(), p.key, p.mac.id(), p.device.id(), dateFromSecondsSince1970(-5));
  auto plain = p.key.open(box, p.mac.id(), p.device.id());
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 8), Bytes(8, 0));
  EXPECT_EQ(relayError([&] { SealedEnvelope::open(box, p.key, p.mac.id(), p.device.id(), now); }),
            RelayCryptoError::staleMessage());
}

TEST(SealedEnvelope, ShortPlaintextsHugeStampsAndBadJson) {
  Peers p;
  auto from = p.mac.id(), to = p.device.id();
  // This need only lie near the present, so a millisecond lost in the floating-point product does
  // not matter.
  auto millis = static_cast<std::uint64_t>(secondsSince1970(now) * 1000);
  // Eight bytes are a stamp with no message after it, so nine is the shortest plaintext that gets
  // past the length check.
  auto eight = p.key.seal(stamped(millis, ""), from, to);
  EXPECT_EQ(relayError([&] { SealedEnvelope::open(eight, p.key, from, to, now); }),
            RelayCryptoError::invalidPacket("too short"));
  auto nine = p.key.seal(stamped(millis, "x"), from, to);
  // Length and time pass here, so the error comes from the message decoder and has a different
  // type.
  EXPECT_THROW(SealedEnvelope::open(nine, p.key, from, to, now), TWDecodingError);
  // The largest possible stamp must count as stale and not overflow into a time that looks fresh.
  auto far = p.key.seal(stamped(~0ULL, "{}"), from, to);
  EXPECT_EQ(relayError([&] { SealedEnvelope::open(far, p.key, from, to, now); }), RelayCryptoError::staleMessage());
  // An empty box fails at decryption, before there is a plaintext whose length could be checked.
  EXPECT_EQ(relayError([&] { SealedEnvelope::open(Bytes{}, p.key, from, to, now); }),
            RelayCryptoError::decryptionFailed());
}

TEST(SealedValue, SealsAnyValueIntoOneLineOfBase64) {
  Peers p;
  std::map<std::string, std::string> value{{"a", "b/c"}};
  auto text = SealedValue::seal(value, p.key, p.mac.id(), p.device.id());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto back = SealedValue::open<std::map<std::string, std::string>>(text, p.key, p.mac.id(), p.device.id());
  EXPECT_EQ(back, value);
  EXPECT_EQ(relayError(
                [&] { SealedValue::open<std::map<std::string, std::string>>(text, p.key, p.device.id(), p.mac.id()); }),
            RelayCryptoError::decryptionFailed());
  // The break again falls on a group boundary. The text is refused as base64 before decryption is
  // tried, hence a different error from the one for swapped ids.
  auto broken = text.substr(0, 8) + "\n" + text.substr(8);
  EXPECT_EQ(relayError([&] {
              SealedValue::open<std::map<std::string, std::string>>(broken, p.key, p.mac.id(), p.device.id());
            }),
            RelayCryptoError::invalidPacket("not base64"));
  // Decryption succeeds, but the JSON inside is an object and cannot be read as a list, so the
  // decoder's error comes through.
  EXPECT_THROW(SealedValue::open<std::vector<int>>(text, p.key, p.mac.id(), p.device.id()), json::DecodingError);
}

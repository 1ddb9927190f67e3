// Sealing and opening one protocol envelope of about 1 KiB, against raw ChaCha20-Poly1305 over the
// same plaintext bytes: what the envelope's JSON, timestamp and checks cost on top of the cipher.
#include <benchmark/benchmark.h>

#include "TidewellKit/Protocol/TWEnvelope.hpp"
#include "TidewellKit/Relay/PairKey.hpp"
#include "TidewellKit/Relay/SealedEnvelope.hpp"

namespace {

struct Fixture {
  tw::RelayIdentity mac, device;
  tw::PairKey key{mac, device.publicKeys()};
  tw::TWEnvelope envelope;
  tw::Bytes plaintext;  // the bytes SealedEnvelope seals: timestamp + envelope JSON

  Fixture() {
    // A message text that brings the envelope's JSON to 1016 bytes, 1 KiB with the timestamp.
    auto make = [](std::size_t n) {
      return tw::TWEnvelope{
          .id = tw::Uuid::random(),
          .replyTo = std::nullopt,
          .message = tw::TWMessage::error(tw::ErrorPayload(tw::ProtocolErrorCode::internalError, std::string(n, 'x')))};
    };
    auto overhead = make(0).encoded().size();
    envelope = make(1016 - overhead);
    plaintext = tw::Bytes(8, 0);
    auto body = envelope.encoded();
    plaintext.insert(plaintext.end(), body.begin(), body.end());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void SealOpenEnvelope(benchmark::State& state) {
  auto& f = fixture();
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto box = tw::SealedEnvelope::seal(f.envelope, f.key, f.mac.id(), f.device.id(), now);
    auto opened = tw::SealedEnvelope::open(box, f.key, f.mac.id(), f.device.id(), now);
    benchmark::DoNotOptimize(opened);
  }
  state.counters["plaintextBytes"] = static_cast<double>(f.plaintext.size());
  state.SetItemsProcessed(state.iterations());
}

void SealOpenRawChaChaPoly(benchmark::State& state) {
  auto& f = fixture();
  std::string aad = f.mac.id() + "|" + f.device.id();
  std::span<const std::uint8_t> ad(reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size());
  for (auto _ : state) {
    auto box = tw::crypto::chachapoly::seal(f.key.key(), f.plaintext, ad);
    auto plain = tw::crypto::chachapoly::open(f.key.key(), box, ad);
    benchmark::DoNotOptimize(plain);
  }
  state.counters["plaintextBytes"] = static_cast<double>(f.plaintext.size());
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(SealOpenEnvelope);
BENCHMARK(SealOpenRawChaChaPoly);

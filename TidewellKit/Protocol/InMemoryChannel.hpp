#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TidewellKit/Protocol/TWChannel.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace tw {

// One end of two channels joined back to back inside the process: a loopback twin of the relay
// channel for tests of both ends of the protocol. What one end sends is encoded with the wire
// writer and decoded on arrival at the other, so it arrives as a `message` event, or as
// `invalidMessage` when it does not decode. The controls below report what a real transport would.
class InMemoryChannel final : public TWChannel, public std::enable_shared_from_this<InMemoryChannel> {
 public:
  using Pair = std::pair<std::shared_ptr<InMemoryChannel>, std::shared_ptr<InMemoryChannel>>;

  // Two connected ends. With `linkUp` false both start out unable to carry envelopes until
  // reportReady() is called on them.
  static Pair createPair(bool linkUp = true);

  explicit InMemoryChannel(bool linkUp = true);

  AsyncStream<TWChannelEvent> events() const override;
  void start() override;
  using TWChannel::send;
  // Hands the envelope to the peer. While the link is down, or when the peer is gone or the
  // envelope cannot be encoded, reports `undeliverable` with its id instead.
  void send(const TWEnvelope& envelope) override;
  void cancel() override;

  // ---- transport controls (each reports on this end) ----
  // As if this document had arrived from the peer: decoded, then `message` or `invalidMessage`.
  void receive(const Bytes& document);
  // The link is (again) able to carry envelopes: `ready` once started.
  void reportReady();
  // The link is lost but the transport keeps trying: `waiting`; sends are undeliverable until ready.
  void reportWaiting(std::string reason);
  void reportNotPaired();
  void reportUndeliverable(Uuid id);
  // A final failure of the transport (or a plain end with no error): `closed`, then the stream ends.
  void close(std::optional<std::string> error);

  // ---- observation ----
  std::vector<TWEnvelope> sent() const;  // the envelopes handed on to the peer, in order
  int startCalls() const;
  int cancelCalls() const;
  bool isClosed() const;

 private:
  // Yields an event unless the channel has closed; the lock orders events and keeps `closed` last.
  void report(TWChannelEvent event);
  void finishWith(std::optional<std::string> error);

  AsyncStream<TWChannelEvent> events_;
  std::weak_ptr<InMemoryChannel> peer_;
  mutable std::mutex mutex_;
  bool linkUp_;
  bool started_ = false;
  bool closed_ = false;
  int startCalls_ = 0;
  int cancelCalls_ = 0;
  std::vector<TWEnvelope> sent_;
};

}  // namespace tw

#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "TidewellKit/Protocol/TWChannel.hpp"
#include "TidewellKit/Relay/PairKey.hpp"
#include "TidewellKit/Models/PeerKeys.hpp"
#include "TidewellKit/Relay/RelayConnection.hpp"
#include "TidewellKit/Relay/RelayIdentity.hpp"
#include "TidewellKit/Relay/RelayPacket.hpp"
#include "TidewellKit/Relay/SharedReplayGuard.hpp"
#include "TidewellKit/Support/AsyncStream.hpp"
#include "TidewellKit/Support/Runtime.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace tw {

// An end-to-end sealed channel to one peer over the shared relay connection. Outgoing envelopes
// are sealed with the pair key and handed to the connection one at a time, in order, by an outbox
// task; incoming packets are opened, checked for freshness and replay, and decoded.
//
// The channel does not read the connection's events: its owner routes to it every state change
// (also once right after making it), every packet from this peer and every undeliverable notice
// for this peer. Nothing here waits, throws or logs: every failure is an event.
//
// The outbox task holds only what it needs, never the channel, so dropping the last reference to
// the channel tears it down; envelopes still queued then are dropped.
class RelayChannel final : public TWChannel {
 public:
  using Clock = std::function<Date()>;

  // The reason of the close when the link is lost on a channel that closes on disconnect.
  static constexpr std::string_view connectionLostText = "The connection was lost.";

  struct Options {
    // The peer's replay memory, shared by every channel made for that peer; a fresh one when empty.
    std::shared_ptr<SharedReplayGuard> replayGuard;
    // The wall clock for sending times, freshness and replay pruning; the system clock when empty.
    Clock now;
  };

  // Sends nothing and reports nothing yet. The outbox task runs on `executor` (the shared pool).
  // With `closesOnDisconnect` a lost connection closes the started channel; without it, a failure
  // is reported as `waiting` and the channel lives on to the next `ready`.
  RelayChannel(std::shared_ptr<RelayConnection> connection, RelayIdentity identity, PeerKeys peer, PairKey key,
               bool closesOnDisconnect, Executor executor, Options options = {});
  ~RelayChannel() override;
  RelayChannel(const RelayChannel&) = delete;
  RelayChannel& operator=(const RelayChannel&) = delete;

  AsyncStream<TWChannelEvent> events() const override { return events_; }
  void start() override;
  using TWChannel::send;
  void send(const TWEnvelope& envelope) override;
  void cancel() override;

  // Routed in by the owner.
  void connectionStateChanged(const RelayConnection::State& state);
  void receive(const RelayPacket& packet);
  void undeliverable(std::string_view ref);

  const PeerKeys& peer() const { return peer_; }
  const std::string& peerID() const { return peerID_; }
  const std::string& ownID() const { return identity_.id(); }
  bool closesOnDisconnect() const { return closesOnDisconnect_; }
  const std::shared_ptr<SharedReplayGuard>& replayGuard() const { return replay_; }

 private:
  struct State {
    bool started = false;
    bool connected = false;
    bool closed = false;
  };

  void close(std::optional<std::string> error);
  void receiveSealed(const Bytes& box);
  void receiveNotice(const NotPairedNotice& notice);

  const PeerKeys peer_;
  // Derived from `peer_` once: a hash of the key, needed for every packet opened.
  const std::string peerID_;
  // Deferred hand-offs: their producers (a routed packet, a queued envelope, the outbox task) hand
  // a value over as their last step.
  const AsyncStream<TWChannelEvent> events_{AsyncStream<TWChannelEvent>::Handoff::deferred};
  const std::shared_ptr<RelayConnection> connection_;
  const RelayIdentity identity_;
  const PairKey key_;
  const bool closesOnDisconnect_;
  const AsyncStream<TWEnvelope> outbox_{AsyncStream<TWEnvelope>::Handoff::deferred};
  const std::shared_ptr<SharedReplayGuard> replay_;
  const Clock now_;

  // Guards the flags only; no stream is touched while it is held.
  std::mutex mutex_;
  State state_;
};

}  // namespace tw

#include "TidewellKit/Relay/RelayChannel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>

#include "TidewellKit/Protocol/TWDecodingError.hpp"
#include "TidewellKit/Relay/SealedEnvelope.hpp"

namespace tw {

namespace {

// Everything the outbox task needs; deliberately not the channel, so the channel can go away.
struct Outbox {
  AsyncStream<TWEnvelope> queue;
  AsyncStream<TWChannelEvent> events;
  std::shared_ptr<RelayConnection> connection;
  PairKey key;
  std::string ownID;
  std::string peerID;
  RelayChannel::Clock now;
};

// Seals and hands over one envelope at a time, in queue order; waits until the connection has
// taken each frame before the next. A failure of one envelope is its `undeliverable` and nothing
// more: no retry, and the task goes on.
Task<void> runOutbox(Outbox box) {
  for (;;) {
    auto next = box.queue.next();
    std::optional<TWEnvelope> envelope = co_await std::move(next);
    if (!envelope) co_return;
    try {
      Bytes sealed = SealedEnvelope::seal(*envelope, box.key, box.ownID, box.peerID, box.now());
      Bytes packet = RelayPacket::sealed(std::move(sealed)).encoded();
      std::string ref = envelope->id.string();
      // Named locals: see TidewellKit/Support/Async.hpp (g++ 12).
      auto sending = box.connection->send(box.peerID, std::move(ref), std::move(packet));
      co_await std::move(sending);
    } catch (...) {
      box.events.yield(TWChannelEvent::undeliverable(envelope->id));
    }
  }
}

}  // namespace

RelayChannel::RelayChannel(std::shared_ptr<RelayConnection> connection, RelayIdentity identity, PeerKeys peer,
                           PairKey key, bool closesOnDisconnect, Executor executor, Options options)
    : peer_(std::move(peer)),
      peerID_(peer_.id()),
      connection_(std::move(connection)),
      identity_(std::move(identity)),
      key_(std::move(key)),
      closesOnDisconnect_(closesOnDisconnect),
      replay_(options.replayGuard ? std::move(options.replayGuard) : std::make_shared<SharedReplayGuard>()),
      now_(options.now ? std::move(options.now) : Clock([] { return std::chrono::system_clock::now(); })) {
  Outbox box{.queue = outbox_,
             .events = events_,
             .connection = connection_,
             .key = key_,
             .ownID = identity_.id(),
             .peerID = peerID_,
             .now = now_};
  asio::co_spawn(executor, runOutbox(std::move(box)), asio::detached);
}

RelayChannel::~RelayChannel() {
  // Ends the outbox task at its next envelope; what is still queued is dropped.
  outbox_.cancel();
  // A reader that still holds the stream must not wait for ever.
  events_.finish();
}

void RelayChannel::start() {
  bool ready;
  {
    std::lock_guard lock(mutex_);
    if (state_.started || state_.closed) return;
    state_.started = true;
    ready = state_.connected;
  }
  if (ready) events_.yield(TWChannelEvent::ready());
}

void RelayChannel::send(const TWEnvelope& envelope) {
  bool closed;
  {
    std::lock_guard lock(mutex_);
    closed = state_.closed;
  }
  // After the close the outbox has ended and takes nothing more anyway.
  if (!closed) outbox_.yield(envelope);
}

void RelayChannel::cancel() { close(std::nullopt); }

void RelayChannel::close(std::optional<std::string> error) {
  {
    std::lock_guard lock(mutex_);
    if (state_.closed) return;
    state_.closed = true;
  }
  // Envelopes already queued still go out; then the outbox task ends.
  outbox_.finish();
  // `closed` is the last event: whatever another thread yields from now on is dropped.
  events_.yieldLast(TWChannelEvent::closed(std::move(error)));
}

void RelayChannel::connectionStateChanged(const RelayConnection::State& state) {
  const bool up = state.isConnected();
  std::optional<TWChannelEvent> event;
  bool lost = false;
  {
    std::lock_guard lock(mutex_);
    if (state_.closed || up == state_.connected) return;
    state_.connected = up;
    if (!state_.started) return;
    if (up)
      event = TWChannelEvent::ready();
    else if (closesOnDisconnect_)
      lost = true;
    else if (state.kind() == RelayConnection::State::Case::failed)
      event = TWChannelEvent::waiting(state.text());
  }
  if (lost)
    close(std::string(connectionLostText));
  else if (event)
    events_.yield(std::move(*event));
}

void RelayChannel::receive(const RelayPacket& packet) {
  if (const auto* box = packet.sealedBox())
    receiveSealed(*box);
  else if (const auto* notice = packet.notice())
    receiveNotice(*notice);
}

void RelayChannel::receiveSealed(const Bytes& box) {
  try {
    const Date now = now_();
    auto opened = SealedEnvelope::open(box, key_, peerID_, identity_.id(), now);
    replay_->check(opened.envelope.id, opened.sentAt, now_());
    events_.yield(TWChannelEvent::message(std::move(opened.envelope)));
  } catch (const TWDecodingError& error) {
    events_.yield(TWChannelEvent::invalidMessage(error));
  } catch (const std::exception& error) {
    events_.yield(TWChannelEvent::invalidMessage(std::nullopt, error.what()));
  } catch (...) {
    events_.yield(TWChannelEvent::invalidMessage(std::nullopt, "The message could not be read."));
  }
}

void RelayChannel::receiveNotice(const NotPairedNotice& notice) {
  try {
    notice.verify(peer_, identity_.id(), now_());
  } catch (...) {
    // A notice that does not verify proves nothing: dropped without a word.
    return;
  }
  events_.yield(TWChannelEvent::notPaired());
}

void RelayChannel::undeliverable(std::string_view ref) {
  if (auto id = Uuid::parse(ref)) events_.yield(TWChannelEvent::undeliverable(*id));
}

}  // namespace tw

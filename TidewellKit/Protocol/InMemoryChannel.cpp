/*
 * Joins two channel ends in one process, each queueing events for its own consumer. send() looks
 * at the link, encodes the envelope, notes it as sent and gives the bytes to the peer's receive(),
 * which turns them into an event there. Each end's mutex guards its flags, counters and event
 * order, and closing is final.
 */
#include "TidewellKit/Protocol/InMemoryChannel.hpp"

namespace tw {

InMemoryChannel::Pair InMemoryChannel::createPair(bool linkUp) {
  auto a = std::make_shared<InMemoryChannel>(linkUp);
  auto b = std::make_shared<InMemoryChannel>(linkUp);
  // Weak links both ways: strong ones would form a cycle that keeps both ends alive.
  a->peer_ = b;
  b->peer_ = a;
  return {a, b};
}

InMemoryChannel::InMemoryChannel(bool linkUp) : linkUp_(linkUp) {}

AsyncStream<TWChannelEvent> InMemoryChannel::events() const { return events_; }

void InMemoryChannel::start() {
  std::lock_guard lock(mutex_);
  ++startCalls_;
  if (started_ || closed_) return;
  started_ = true;
  // With the link down, `ready` is left to a later reportReady().
  if (linkUp_) events_.yield(TWChannelEvent::ready());
}

void InMemoryChannel::send(const TWEnvelope& envelope) {
  std::shared_ptr<InMemoryChannel> peer;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // A lost link and a vanished peer both give null, and so the same undeliverable report.
    peer = linkUp_ ? peer_.lock() : nullptr;
  }
  std::optional<Bytes> document;
  if (peer) {
    try {
      document = envelope.encoded();
    } catch (const std::exception&) {
      // Reported below like any other envelope that could not leave.
    }
  }
  if (!document) {
    report(TWChannelEvent::undeliverable(envelope.id));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Checked again, because the lock was free during encoding and a close may have come in
    // between.
    if (closed_) return;
    sent_.push_back(envelope);
  }
  // Never hold both ends' locks at once: the two ends may send to each other at the same time.
  peer->receive(*document);
}

void InMemoryChannel::cancel() {
  {
    std::lock_guard lock(mutex_);
    ++cancelCalls_;
  }
  // Called with the lock released, since finishWith() takes the same non-recursive mutex.
  finishWith(std::nullopt);
}

void InMemoryChannel::receive(const Bytes& document) {
  try {
    report(TWChannelEvent::message(TWEnvelope::decode(document)));
  } catch (const TWDecodingError& error) {
    report(TWChannelEvent::invalidMessage(error));
  }
}

void InMemoryChannel::reportReady() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  linkUp_ = true;
  if (started_) events_.yield(TWChannelEvent::ready());
}

void InMemoryChannel::reportWaiting(std::string reason) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  linkUp_ = false;
  // Unlike `ready`, this is reported even before start().
  events_.yield(TWChannelEvent::waiting(std::move(reason)));
}

void InMemoryChannel::reportNotPaired() { report(TWChannelEvent::notPaired()); }

void InMemoryChannel::reportUndeliverable(Uuid id) { report(TWChannelEvent::undeliverable(id)); }

void InMemoryChannel::close(std::optional<std::string> error) { finishWith(std::move(error)); }

std::vector<TWEnvelope> InMemoryChannel::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

int InMemoryChannel::startCalls() const {
  std::lock_guard lock(mutex_);
  return startCalls_;
}

int InMemoryChannel::cancelCalls() const {
  std::lock_guard lock(mutex_);
  return cancelCalls_;
}

bool InMemoryChannel::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void InMemoryChannel::report(TWChannelEvent event) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  events_.yield(std::move(event));
}

void InMemoryChannel::finishWith(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  linkUp_ = false;
  // Yielded and finished under one lock, so no other event can slip in after `closed`.
  events_.yield(TWChannelEvent::closed(std::move(error)));
  events_.finish();
}

}  // namespace tw

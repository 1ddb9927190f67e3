#pragma once
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "TidewellKit/Support/Async.hpp"
#include "TidewellKit/Support/Error.hpp"
#include "TidewellKit/Support/Runtime.hpp"

namespace tw {

// A multi-producer, single-consumer asynchronous sequence.
// Copies share one stream. Producers call yield/finish from any thread; the consumer awaits
// next(), which gives a value, nothing at a normal end, or throws the error the stream ended with;
// it waits through the kit's bridge (Async.hpp): a cancellation of the consumer's coroutine, before
// or during the wait, ends it with Cancelled, a value already there is given at once. Values handed
// in after the end are ignored. The consumer may cancel the stream; the producer learns of it
// through onCancel.
//
// Unbounded by default. A stream that another party feeds is made with a bound: each value
// weighs what `weigh` says (its bytes, say), and a producer that finds `bound` or more waiting
// holds back (hasRoom, whenRoom) until the consumer has taken some. The bound never refuses a
// value; the producer keeps to it.
template <class T>
class AsyncStream {
 public:
  // How a waiting consumer is resumed: Handoff::posted (the default) or Handoff::deferred, only for
  // streams whose producers hand a value over and then return (never one that goes on working or
  // blocks).
  using Handoff = tw::Handoff;

  using Weigh = std::size_t (*)(const T&);

  AsyncStream() : state_(std::make_shared<State>()) {}
  explicit AsyncStream(Handoff handoff) : state_(std::make_shared<State>()) {
    state_->handoff = handoff == Handoff::deferred ? Handoff::deferred : Handoff::posted;
  }
  AsyncStream(std::size_t bound, Weigh weigh) : state_(std::make_shared<State>()) {
    state_->bound = bound;
    state_->weigh = weigh;
  }

  // Producer side.
  void yield(T value) const {
    Resumer<> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->ended) return;
      state_->weighIn(value);
      state_->buffer.push_back(std::move(value));
      waiter = std::exchange(state_->waiter, {});
    }
    if (waiter) waiter.resume();
  }

  // Hands in several values at once, in order, under one lock.
  void yieldAll(std::vector<T>&& values) const {
    if (values.empty()) return;
    Resumer<> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->ended) return;
      for (const auto& value : values) state_->weighIn(value);
      auto& buffer = state_->buffer;
      if (buffer.empty())
        buffer = std::move(values);  // the usual case for a fast producer: no value is moved
      else
        buffer.insert(buffer.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
      waiter = std::exchange(state_->waiter, {});
    }
    if (waiter) waiter.resume();
  }

  void finish(std::exception_ptr error = nullptr) const {
    Resumer<> waiter;
    RoomWaiters room;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->ended) return;
      state_->ended = true;
      state_->error = error;
      waiter = std::exchange(state_->waiter, {});
      room = std::exchange(state_->roomWaiters, {});
    }
    if (waiter) waiter.resume();
    resumeAll(room);
  }

  // Hands in a last value and ends the stream in one step, so nothing another producer hands in
  // meanwhile can come after it.
  void yieldLast(T value) const {
    Resumer<> waiter;
    RoomWaiters room;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->ended) return;
      state_->weighIn(value);
      state_->buffer.push_back(std::move(value));
      state_->ended = true;
      waiter = std::exchange(state_->waiter, {});
      room = std::exchange(state_->roomWaiters, {});
    }
    if (waiter) waiter.resume();
    resumeAll(room);
  }

  // Called once, on the cancelling thread, when the consumer cancels; at once if it already has.
  void setOnCancel(std::function<void()> handler) const {
    bool callNow = false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->cancelled)
        callNow = true;
      else
        state_->onCancel = std::move(handler);
    }
    if (callNow && handler) handler();
  }

  // Less than the bound waits for the consumer (always so for an unbounded stream or one that
  // has ended).
  bool hasRoom() const {
    std::lock_guard lock(state_->mutex);
    return state_->hasRoom();
  }

  // Calls `resume` once there is room: at once, on this thread, when there is now; otherwise on
  // the consumer's thread as it takes values, or at the end. Any number of producers may wait
  // (two pipes feed one stream); all are called together. It is no coroutine, so `resume` does its
  // own hand-over.
  void whenRoom(std::function<void()> resume) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->hasRoom()) {
        state_->roomWaiters.push_back(std::move(resume));
        return;
      }
    }
    resume();
  }

  // Consumer side.
  Task<std::optional<T>> next() const {
    for (;;) {
      std::optional<T> value;
      if (take(value)) co_return value;
      try {
        co_await waitForChange();
      } catch (...) {
        rethrowNormalized(std::current_exception());
      }
    }
  }

  // Every value buffered now (at least one, waiting when there is none); empty at a normal end.
  // For consumers of fast streams: one suspension per batch instead of one per value.
  Task<std::vector<T>> nextBatch() const {
    for (;;) {
      std::vector<T> batch;
      if (take(batch)) co_return batch;
      try {
        co_await waitForChange();
      } catch (...) {
        rethrowNormalized(std::current_exception());
      }
    }
  }

  // The consumer stops listening: buffered values are dropped, the stream ends, onCancel runs.
  void cancel() const {
    std::function<void()> onCancel;
    Resumer<> waiter;
    RoomWaiters room;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->cancelled) return;
      state_->cancelled = true;
      state_->ended = true;
      state_->buffer.clear();
      state_->head = 0;
      state_->weight = 0;
      onCancel = std::exchange(state_->onCancel, nullptr);
      waiter = std::exchange(state_->waiter, {});
      room = std::exchange(state_->roomWaiters, {});
    }
    if (waiter) waiter.resume();
    if (onCancel) onCancel();
    resumeAll(room);
  }

  bool isEnded() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
  }

 private:
  using RoomWaiters = std::vector<std::function<void()>>;
  static void resumeAll(RoomWaiters& room) {
    for (auto& resume : room) resume();
  }

  struct State {
    std::mutex mutex;
    // The values not yet taken are buffer[head...]. Whenever the last one is taken, both are reset,
    // so an empty buffer means no values. A vector rather than a deque: a batch hands over in one
    // move of the whole vector.
    std::vector<T> buffer;
    std::size_t head = 0;
    bool ended = false;
    bool cancelled = false;
    std::exception_ptr error;
    Resumer<> waiter;  // the consumer's, while it waits
    std::function<void()> onCancel;
    Handoff handoff = Handoff::posted;
    // The bound: 0 for none. `weight` is what the values not yet taken weigh together.
    std::size_t bound = 0;
    Weigh weigh = nullptr;
    std::size_t weight = 0;
    RoomWaiters roomWaiters;  // the producers', while they hold back

    // All under the mutex.
    void weighIn(const T& value) {
      if (bound != 0) weight += weigh(value);
    }
    bool hasRoom() const { return bound == 0 || ended || weight < bound; }
    // After a take: the waiting producers, when the take made room for them.
    RoomWaiters roomMade() {
      if (!hasRoom()) return {};
      return std::exchange(roomWaiters, {});
    }

    // Both with values buffered.
    T takeFront() {
      if (bound != 0) weight -= weigh(buffer[head]);
      T value = std::move(buffer[head++]);
      if (head == buffer.size()) {
        buffer.clear();
        head = 0;
      } else if (head >= 64 && head * 2 >= buffer.size()) {
        // A consumer that never catches up: drop the taken slots now and then, amortised O(1).
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
      }
      return value;
    }
    std::vector<T> takeAll() {
      weight = 0;
      std::vector<T> all;
      if (head == 0) {
        all.swap(buffer);
      } else {
        all.assign(std::make_move_iterator(buffer.begin() + static_cast<std::ptrdiff_t>(head)),
                   std::make_move_iterator(buffer.end()));
        buffer.clear();
        head = 0;
      }
      return all;
    }
  };

  // One value, or all that are buffered: true once taken, or at the end (which throws the error
  // the stream ended with); false while there is nothing yet. A producer that the take makes room
  // for is woken outside the lock.
  template <class Into>
  bool take(Into& into) const {
    std::unique_lock lock(state_->mutex);
    if (state_->buffer.empty()) {
      if (!state_->ended) return false;
      if (state_->error && !state_->cancelled) std::rethrow_exception(state_->error);
      return true;
    }
    if constexpr (std::is_same_v<Into, std::vector<T>>)
      into = state_->takeAll();
    else
      into.emplace(state_->takeFront());
    if (state_->roomWaiters.empty()) return true;  // the usual case: nobody waits
    auto room = state_->roomMade();
    lock.unlock();
    resumeAll(room);
    return true;
  }

  // Waits until a value or the end is there; a cancellation of the consumer ends the wait
  // (OnCancel::ends). The wait keeps the consumer's event loop running while producers on other
  // threads work.
  Task<void> waitForChange() const {
    auto start = [st = state_](Resumer<> waiter) {
      {
        std::lock_guard lock(st->mutex);
        if (st->buffer.empty() && !st->ended) {
          st->waiter = waiter;
          // A consumer that gives up leaves no waiter behind.
          waiter.onCancel([weak = std::weak_ptr<State>(st)] {
            if (auto s = weak.lock()) {
              std::lock_guard lock(s->mutex);
              if (s->waiter && s->waiter.isDone()) s->waiter = {};
            }
          });
          return;
        }
      }
      waiter.resume();
    };
    return bridge<void>(std::move(start),
                        WaitRule{.handoff = state_->handoff, .cancel = OnCancel::ends, .tracked = true});
  }

  std::shared_ptr<State> state_;
};

}  // namespace tw

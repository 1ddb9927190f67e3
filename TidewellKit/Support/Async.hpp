#pragma once
// The async primitives of the whole code, one of each:
//   runOn(executor, fn)   run a coroutine on another strand/executor and await it;
//   OneShot<T>            a value set once (from any thread) that any number of coroutines await;
//   Lifetime<Owner>       lets a callback know that its owner is gone.
// Objects owned by a shared_ptr keep themselves alive across asynchronous work with
// enable_shared_from_this (a callback holds a shared_ptr or a weak_ptr to them); an object that is
// not owned by a shared_ptr (a store, the build service) hands its callbacks a Lifetime token instead.
//
// Two rules hold for every co_await in the code; they are explained here once.
// * g++ 12 can destroy the temporaries of a co_await expression twice. So a function object (a
//   lambda with captures, an initiation) that a co_await expression takes is built as a named local
//   first and moved in: `auto fn = [self]() -> Task<void> {...}; co_await runOn(strand_, std::move(fn));`.
//   The same holds for braced lists and aggregates (build them outside the co_await expression)
//   and for co_await inside ?: (use two statements). Coroutine parameters live in the frame and are
//   safe; that is why some coroutines are plain functions rather than lambdas.
// * A hop onto another executor does not pass the caller's cancellation on: Asio 1.81's co_spawn
//   forwards it to the other executor through a pointer that can dangle once the hop has finished.
//   runOn() binds an empty cancellation slot; the work on the other side is short or
//   ends at its own time-out, so waiting for it costs nothing. Code that must stop the other side
//   cancels it there, with a cancellation_signal bound on that executor.
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "TidewellKit/Support/Runtime.hpp"

namespace tw {

// The completion token of a hop that does not forward the caller's cancellation (see above).
inline auto uncancelledAwaitable() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
}

// Runs `fn` (a callable returning Task<T>, or a Task<T>) on `executor` and awaits its result; an
// exception of `fn` is rethrown to the caller. The caller's cancellation is not forwarded.
// Pass a named local (see above).
template <class AnyExecutor, class Fn>
auto runOn(const AnyExecutor& executor, Fn&& fn) {
  return asio::co_spawn(executor, std::forward<Fn>(fn), uncancelledAwaitable());
}

// Runs the plain function `fn` (returning nothing) on `executor` and resumes the caller on its
// own executor; an exception of `fn` is rethrown to the caller, whose cancellation is not
// forwarded. Like runOn, `fn` never runs inline in the caller: the hand-off to it is deferred, so
// when both sides share a pool the thread that hands over runs it next instead of waking another
// thread. The caller resumes as the last act of that step: at once when its executor lets this
// thread run it (a pool's executor on one of the pool's threads), else queued to it. For short
// work whose caller awaits it as its last step. Pass a named local (see above).
template <class AnyExecutor, class Fn>
auto callOn(const AnyExecutor& executor, Fn&& fn) {
  auto initiation = [executor](auto handler, std::decay_t<Fn> work) {
    auto caller = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::defer(executor, [handler = std::move(handler), caller, work = std::move(work)]() mutable {
      std::exception_ptr error;
      try {
        work();
      } catch (...) {
        error = std::current_exception();
      }
      asio::dispatch(caller, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
      std::move(initiation), asio::use_awaitable, std::forward<Fn>(fn));
}

// A strand over `pool` whose hand-offs from the pool's own threads are continuations: what a
// pool thread queues on it (a resumed waiter, and the strand's own next handler when one was
// queued while it ran) runs on that thread once its current handler returns, instead of waking
// another thread to run it. Queued from outside the pool, it is posted as usual. For the serial
// executors on the path of a message, whose steps are short and never block.
inline Strand makeHandoffStrand(const Executor& pool) {
  return asio::make_strand(asio::prefer(pool, asio::execution::relationship.continuation));
}

// A value that is set once and awaited by any number of coroutines. set() may be called from any
// thread; the first call wins and later ones are ignored. wait() resumes the waiter on its own
// executor (never inline in set()), with a copy of the value; it does not respond to the waiter's
// cancellation (a waiter that joins goes on waiting until the value is set). Copies share the value.
template <class T = void>
class OneShot {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  // True when this call set the value.
  template <class... Args>
  bool set(Args&&... args) const {
    std::vector<std::function<void(const Value&)>> waiters;
    const Value* value = nullptr;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value) return false;
      state_->value.emplace(std::forward<Args>(args)...);
      waiters = std::exchange(state_->waiters, {});
      value = &*state_->value;
    }
    // The value never changes once set, so it is read without the lock.
    for (auto& resume : waiters) resume(*value);
    return true;
  }

  bool isSet() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

  // Returns at once, without suspending, when the value is already set.
  Task<T> wait() const {
    auto state = state_;
    {
      std::unique_lock lock(state->mutex);
      if (state->value) {
        Value ready = *state->value;
        lock.unlock();
        if constexpr (std::is_void_v<T>) {
          co_return;
        } else {
          co_return ready;
        }
      }
    }
    auto initiation = [state](auto handler) {
      auto ex = asio::get_associated_executor(handler);
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      auto resume = [h, ex](const Value& v) { asio::post(ex, [h, v]() mutable { std::move (*h)(std::move(v)); }); };
      std::unique_lock lock(state->mutex);
      if (state->value) {
        lock.unlock();
        resume(*state->value);
        return;
      }
      state->waiters.emplace_back(std::move(resume));
    };
    auto op =
        asio::async_initiate<const asio::use_awaitable_t<>, void(Value)>(std::move(initiation), asio::use_awaitable);
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
    } else {
      co_return co_await std::move(op);
    }
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<Value> value;
    std::vector<std::function<void(const Value&)>> waiters;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Held by an owner that is not owned by a shared_ptr; its callbacks keep a Token and ask it whether
// the owner still exists. The lifetime ends when the member goes (declare it last, so it goes
// first) or at end(). A token may be asked on any thread; the owner it gives is used on the owner's
// executor only, where the owner is also destroyed.
template <class Owner>
class Lifetime {
 public:
  class Token {
   public:
    // The owner, or null once it is gone.
    Owner* get() const {
      auto cell = cell_.lock();
      return cell ? *cell : nullptr;
    }
    explicit operator bool() const { return !cell_.expired(); }

   private:
    friend class Lifetime;
    explicit Token(std::weak_ptr<Owner*> cell) : cell_(std::move(cell)) {}
    std::weak_ptr<Owner*> cell_;
  };

  explicit Lifetime(Owner* owner) : cell_(std::make_shared<Owner*>(owner)) {}
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  Token token() const { return Token(cell_); }
  // Ends the lifetime early (an owner's destructor that must cut callbacks off before its members go).
  void end() { cell_.reset(); }

 private:
  std::shared_ptr<Owner*> cell_;
};

}  // namespace tw

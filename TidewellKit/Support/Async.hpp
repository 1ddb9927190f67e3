#pragma once
// The async kit of the whole code, one of each:
//   bridge<T>(start, rule)  suspends the calling coroutine until a completer, called back from any
//                           thread, resumes it (the only async_initiate of the code);
//   runOn / callOn          run work on another executor and await it;
//   makeHandoffStrand       the strands on the path of a message;
//   OneShot<T>              a value set once that any number of coroutines await;
//   TaskGroup               background tasks that end with their owner (TaskGroup.hpp);
//   sleepFor, sleepOnContinuousClock, isCancelled, checkCancellation;
//   Lifetime<Owner>         lets a callback know that its owner is gone.
// AsyncStream (AsyncStream.hpp) and withTimeout (WithTimeout.hpp) are built on them. Objects owned
// by a shared_ptr keep themselves alive across asynchronous work with enable_shared_from_this (a
// callback holds a shared_ptr or a weak_ptr to them); an object that is not owned by a shared_ptr
// (a store, the build service) hands its callbacks a Lifetime token instead.
//
// Three rules hold for every co_await in the code; they are explained here once.
// * Named locals. g++ 12 can destroy the temporaries of a co_await expression twice. So a function
//   object (a lambda with captures, an initiation) that a co_await expression takes is built as a
//   named local first and moved in: `auto fn = [self]() -> Task<void> {...}; co_await runOn(strand_,
//   std::move(fn));`. The same holds for braced lists and aggregates (build them outside the
//   co_await expression) and for co_await inside ?: (use two statements). Safe: the awaited call
//   itself (`co_await f(std::move(x))`, x a named local or a constant) and a lambda without captures
//   (an empty object, trivially destroyed). Coroutine parameters live in the frame and are safe;
//   that is why some coroutines are plain functions rather than lambdas.
// * No hop forwards cancellation. Asio 1.81's co_spawn forwards a caller's cancellation to the other
//   executor through a pointer to a signal that lives only as long as the hop; emitted from anywhere
//   but the task's own executor it can arrive after the hop has ended and freed it. runOn and callOn
//   bind an empty cancellation slot, so the other side runs to its end and the caller waits for it
//   (an update installation as much as a read of one field); code that must stop the other side
//   cancels it there, as a task of a TaskGroup, whose cancellation is emitted on the task's own
//   executor.
// * Every wait honours a cancellation that came before it, also in a coroutine that turned
//   throw_if_cancelled off: a wait whose coroutine was cancelled before it began ends at once with
//   Cancelled, as one cancelled while it waits does. The waits that must outlast a cancellation say
//   so with OnCancel::ignored (see there).
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "TidewellKit/Support/Error.hpp"
#include "TidewellKit/Support/Runtime.hpp"

namespace tw {

// ---- the completion bridge ------------------------------------------------------------------------

// How a resumed waiter gets back onto its own executor; never inside the completer's call, except
// where a rule below says so.
enum class Handoff {
  // Queued to the waiter's executor: whichever of its threads is free runs the waiter.
  posted,
  // Queued as a continuation: when the completer runs on the waiter's pool, this thread runs the
  // waiter once its current handler returns, instead of waking another thread. For completers that
  // hand the result over and then return, never for one that goes on working or blocks.
  deferred,
  // At once on this thread when the waiter's executor lets it (a strand that is free or already
  // running here, on one of its pool's threads), else queued. Only for a completer whose last act
  // the resumption is.
  dispatched,
  // At once when this thread is running the waiter's strand right now, else deferred. Only for a
  // completer on the waiter's own strand whose last act the resumption is.
  continued,
};

// What a wait does with its coroutine's cancellation.
enum class OnCancel {
  // A cancellation before the wait or during it ends the wait with Cancelled; the result that comes
  // later is dropped (the completer finds the waiter gone).
  ends,
  // The wait lasts until its result, whatever the cancellation: for work that runs to its end
  // anyway (a request once sent), and for waits that must outlast a cancellation (whoever joins a
  // refresh, a build's closing steps). Asio refuses every co_await of a cancelled coroutine that
  // leaves throw_if_cancelled on, so a coroutine whose waits must outlast its cancellation turns it
  // off.
  ignored,
  // The wait lasts until its result; the cancellation, before the wait or during it, is handed to
  // the work through the hook the start function gave (Resumer::onCancel), which ends the work
  // sooner (a process stopped, a socket dropped). The hook may run after the work has ended: it
  // must be harmless then.
  passedOn,
};

struct WaitRule {
  Handoff handoff = Handoff::posted;
  OnCancel cancel = OnCancel::ends;
  // The wait counts as work of the waiter's executor, so an event loop does not run out of work
  // while its coroutine waits for another thread. Not for waits on values nobody may ever set.
  bool tracked = false;
};

namespace detail {

template <class T>
using ResumeValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct CompletionSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct CompletionSignature<void> {
  using type = void(std::exception_ptr);
};

// True when this thread runs the strand `ex` right now.
inline bool runsHere(const Executor& ex) {
  const auto* strand = ex.target<Strand>();
  return strand && strand->running_in_this_thread();
}

template <class Fn>
void handOff(Handoff handoff, const Executor& ex, Fn&& fn) {
  switch (handoff) {
    case Handoff::posted: asio::post(ex, std::forward<Fn>(fn)); return;
    case Handoff::deferred: asio::defer(ex, std::forward<Fn>(fn)); return;
    case Handoff::dispatched: asio::dispatch(ex, std::forward<Fn>(fn)); return;
    case Handoff::continued:
      if (runsHere(ex))
        fn();
      else
        asio::defer(ex, std::forward<Fn>(fn));
      return;
  }
}

// One wait, shared by its Resumer copies and, while the wait lasts, its cancellation handler.
template <class T>
class ResumeState {
 public:
  explicit ResumeState(Handoff handoff) : handoff_(handoff) {}
  virtual ~ResumeState() = default;
  ResumeState(const ResumeState&) = delete;
  ResumeState& operator=(const ResumeState&) = delete;

  // True for the one call that may resume the waiter.
  bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  bool claimed() const noexcept { return claimed_.load(std::memory_order_acquire); }
  Handoff handoff() const noexcept { return handoff_; }
  // Hands the outcome to the waiter; only after claim() succeeded.
  virtual void deliver(Handoff handoff, std::exception_ptr error, ResumeValue<T> value) = 0;

  // Set by the start function before it returns; run on the cancelling thread.
  std::function<void()> cancelHook;

 private:
  const Handoff handoff_;
  std::atomic<bool> claimed_{false};
};

template <class T, class Handler>
class HandlerResumeState final : public ResumeState<T> {
 public:
  HandlerResumeState(Handoff handoff, Handler handler, Executor executor)
      : ResumeState<T>(handoff), handler_(std::move(handler)), executor_(std::move(executor)) {}

  void deliver(Handoff handoff, std::exception_ptr error, ResumeValue<T> value) override {
    // The handler and the executor (with the work it may track) leave with the hand-off: the
    // state holds nothing of the waiter once it is resumed.
    auto executor = std::move(executor_);
    auto resume = [handler = std::move(handler_), error, value = std::move(value)]() mutable {
      if constexpr (std::is_void_v<T>)
        std::move(handler)(error);
      else
        std::move(handler)(error, std::move(value));
    };
    handOff(handoff, executor, std::move(resume));
  }

 private:
  Handler handler_;
  Executor executor_;
};

template <class T, class Start>
class BridgeInitiation;

}  // namespace detail

// The completer's end of one wait. Copies share the wait; any copy may be used from any thread.
// The first of resume, fail and a cancellation that ends the wait counts; the others do nothing.
// A default-made Resumer is empty (false) and must not be used.
template <class T = void>
class Resumer {
 public:
  using Value = detail::ResumeValue<T>;

  Resumer() = default;

  explicit operator bool() const { return state_ != nullptr; }

  // Resumes the waiter with `value` by the wait's own hand-off, or by `handoff`.
  void resume(Value value = {}) const { complete(state_->handoff(), nullptr, std::move(value)); }
  void resume(Handoff handoff, Value value = {}) const { complete(handoff, nullptr, std::move(value)); }
  // Resumes the waiter with `error`, which its co_await throws.
  void fail(std::exception_ptr error) const { complete(state_->handoff(), std::move(error), Value{}); }
  void fail(Handoff handoff, std::exception_ptr error) const { complete(handoff, std::move(error), Value{}); }

  // True once the waiter has been resumed, or claimed by a cancellation.
  bool isDone() const { return state_->claimed(); }

  // The hook a cancellation runs (OnCancel::ends and passedOn): given by the start function,
  // before it returns. It runs on the cancelling thread, the waiter's own executor, at most once
  // for `ends`; it must not hold this Resumer (the wait would hold itself).
  void onCancel(std::function<void()> hook) const { state_->cancelHook = std::move(hook); }

 private:
  template <class, class>
  friend class detail::BridgeInitiation;
  explicit Resumer(std::shared_ptr<detail::ResumeState<T>> state) : state_(std::move(state)) {}

  void complete(Handoff handoff, std::exception_ptr error, Value value) const {
    if (state_->claim()) state_->deliver(handoff, std::move(error), std::move(value));
  }

  std::shared_ptr<detail::ResumeState<T>> state_;
};

namespace detail {

template <class T, class Start>
class BridgeInitiation {
 public:
  BridgeInitiation(Start start, WaitRule rule, bool cancelledBefore)
      : start_(std::move(start)), rule_(rule), cancelledBefore_(cancelledBefore) {}

  template <class Handler>
  void operator()(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    Executor executor = asio::get_associated_executor(handler);
    if (rule_.tracked) executor = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    std::shared_ptr<ResumeState<T>> state =
        std::make_shared<HandlerResumeState<T, Handler>>(rule_.handoff, std::move(handler), std::move(executor));

    // Assigned before the start: a completer on the waiter's own strand may resume it inside the
    // start, and the slot is the waiter's to clear from then on.
    if (rule_.cancel != OnCancel::ignored && !cancelledBefore_ && slot.is_connected()) {
      // Weak: a wait its completer has dropped unresumed ends with its coroutine, as it would
      // without a cancellation slot.
      slot.assign([weak = std::weak_ptr<ResumeState<T>>(state), cancel = rule_.cancel](asio::cancellation_type) {
        auto state = weak.lock();
        if (!state) return;
        if (cancel == OnCancel::passedOn) {
          if (!state->claimed() && state->cancelHook) state->cancelHook();
          return;
        }
        if (!state->claim()) return;
        if (state->cancelHook) state->cancelHook();
        // Queued, never at once: resuming here would clear the slot whose handler this is.
        state->deliver(Handoff::posted, std::make_exception_ptr(Cancelled()), ResumeValue<T>{});
      });
    }
    start_(Resumer<T>(state));
    if (cancelledBefore_ && rule_.cancel == OnCancel::passedOn && !state->claimed() && state->cancelHook)
      state->cancelHook();
  }

 private:
  Start start_;
  WaitRule rule_;
  bool cancelledBefore_;
};

template <class T, class Start>
Task<T> bridgeHeedingCancellation(Start start, WaitRule rule) {
  auto cancellation = co_await asio::this_coro::cancellation_state;
  const bool cancelledBefore = cancellation.cancelled() != asio::cancellation_type::none;
  if (cancelledBefore && rule.cancel == OnCancel::ends) throw Cancelled();
  BridgeInitiation<T, Start> initiation(std::move(start), rule, cancelledBefore);
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>, typename CompletionSignature<T>::type>(
      std::move(initiation), asio::use_awaitable);
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(wait);
    } else {
      co_return co_await std::move(wait);
    }
  } catch (...) {
    rethrowNormalized(std::current_exception());
  }
}

}  // namespace detail

// Suspends the calling coroutine and calls `start` with the Resumer of this wait; the coroutine
// resumes once a copy of it is resumed or failed (from any thread), on its own executor by the
// rule's hand-off, and the co_await gives the value or throws the failure. `start` runs at once,
// on the caller's thread, and must not block. The rule's OnCancel says what a cancellation does; a
// cancelled wait throws Cancelled. T must be default-constructible (a failure carries an empty one).
template <class T = void, class Start>
Task<T> bridge(Start start, WaitRule rule = {}) {
  if (rule.cancel == OnCancel::ignored) {
    detail::BridgeInitiation<T, Start> initiation(std::move(start), rule, false);
    return asio::async_initiate<const asio::use_awaitable_t<>, typename detail::CompletionSignature<T>::type>(
        std::move(initiation), asio::use_awaitable);
  }
  return detail::bridgeHeedingCancellation<T>(std::move(start), rule);
}

// ---- hops -----------------------------------------------------------------------------------------

// The completion token of a hop that does not forward the caller's cancellation (see above).
inline auto uncancelledAwaitable() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
}

// Runs `fn` (a callable returning Task<T>, or a Task<T>) on `executor` and awaits its result; an
// exception of `fn` is rethrown to the caller. The caller's cancellation is not forwarded (see
// above): the other side runs to its end. Pass a named local.
template <class AnyExecutor, class Fn>
auto runOn(const AnyExecutor& executor, Fn&& fn) {
  return asio::co_spawn(executor, std::forward<Fn>(fn), uncancelledAwaitable());
}

// Runs the plain function `fn` (returning nothing) on `executor` and resumes the caller on its
// own executor; an exception of `fn` is rethrown to the caller, whose cancellation is not
// forwarded. Like runOn, `fn` never runs inline in the caller: the hand-off to it is deferred, so
// when both sides share a pool the thread that hands over runs it next instead of waking another
// thread. The caller resumes as the last act of that step (Handoff::dispatched). For short work
// whose caller awaits it as its last step. Pass a named local.
template <class AnyExecutor, class Fn>
Task<void> callOn(const AnyExecutor& executor, Fn fn) {
  auto start = [executor, fn = std::move(fn)](Resumer<> resumer) mutable {
    asio::defer(executor, [resumer, fn = std::move(fn)]() mutable {
      std::exception_ptr error;
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
      if (error)
        resumer.fail(error);
      else
        resumer.resume();
    });
  };
  return bridge<void>(std::move(start),
                      WaitRule{.handoff = Handoff::dispatched, .cancel = OnCancel::ignored, .tracked = true});
}

// A strand over `pool` whose hand-offs from the pool's own threads are continuations: what a
// pool thread queues on it (a resumed waiter, and the strand's own next handler when one was
// queued while it ran) runs on that thread once its current handler returns, instead of waking
// another thread to run it. Queued from outside the pool, it is posted as usual. For the serial
// executors on the path of a message, whose steps are short and never block.
inline Strand makeHandoffStrand(const Executor& pool) {
  return asio::make_strand(asio::prefer(pool, asio::execution::relationship.continuation));
}

// ---- cancellation and sleeps ----------------------------------------------------------------------

// Whether the current coroutine's cancellation has been requested.
Task<bool> isCancelled();
// Fails with Cancelled when the current coroutine's cancellation has been requested.
Task<void> checkCancellation();

// Sleep for `duration`, on the steady clock or on the continuous clock (which keeps counting while
// the machine sleeps: for the time-outs and intervals that must count sleep). A cancellation of the
// sleeping coroutine, during the sleep or before it (then without arming a timer), throws
// Cancelled. A caller that treats a cut sleep as slept catches it.
Task<void> sleepFor(std::chrono::nanoseconds duration);
Task<void> sleepOnContinuousClock(std::chrono::nanoseconds duration);

// ---- the one-shot value ---------------------------------------------------------------------------

// A value that is set once and awaited by any number of coroutines. set() may be called from any
// thread; the first call wins and later ones are ignored. wait() resumes the waiter on its own
// executor (never inline in set()) with a copy of the value; a value already set is given at once,
// without suspending. Its OnCancel is `ends` unless the waiter says otherwise (a waiter cancelled
// before or while it waits gets Cancelled). Copies share the value.
template <class T = void>
class OneShot {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  // True when this call set the value.
  template <class... Args>
  bool set(Args&&... args) const {
    std::vector<Resumer<Value>> waiters;
    const Value* value = nullptr;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value) return false;
      state_->value.emplace(std::forward<Args>(args)...);
      waiters = std::exchange(state_->waiters, {});
      value = &*state_->value;
    }
    // The value never changes once set, so it is read without the lock.
    for (auto& waiter : waiters) waiter.resume(*value);
    return true;
  }

  bool isSet() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

  Task<T> wait(OnCancel onCancel = OnCancel::ends) const {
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
    auto start = [state](Resumer<Value> waiter) {
      std::unique_lock lock(state->mutex);
      if (state->value) {
        Value ready = *state->value;
        lock.unlock();
        waiter.resume(std::move(ready));
        return;
      }
      state->waiters.push_back(waiter);
      // A waiter that gives up leaves nothing behind.
      waiter.onCancel([weak = std::weak_ptr<State>(state)] {
        if (auto s = weak.lock()) {
          std::lock_guard lock(s->mutex);
          std::erase_if(s->waiters, [](const Resumer<Value>& w) { return w.isDone(); });
        }
      });
    };
    auto waiting = bridge<Value>(std::move(start), WaitRule{.handoff = Handoff::posted, .cancel = onCancel});
    if constexpr (std::is_void_v<T>) {
      co_await std::move(waiting);
    } else {
      co_return co_await std::move(waiting);
    }
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<Value> value;
    std::vector<Resumer<Value>> waiters;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// ---- lifetimes ------------------------------------------------------------------------------------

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

/*
 * Sleeps and cancellation checks for coroutines: one coroutine, templated on the timer, serves
 * both clocks, and the calling coroutine's own cancellation state decides between going on and
 * Cancelled.
 */
#include "TidewellKit/Support/Async.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "TidewellKit/Support/ContinuousClock.hpp"

namespace tw {

namespace {

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

template <class Timer>
Task<void> sleepOn(std::chrono::nanoseconds duration) {
  // Shares the coroutine's state rather than a snapshot, so the check after the wait sees a
  // cancellation that came during it.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  // A cancellation already emitted would not cut short a wait begun after it.
  if (cancelled(cancellation)) throw Cancelled();
  Timer timer(co_await asio::this_coro::executor);
  // Counted from when the task is awaited, not made: the body starts lazily.
  timer.expires_after(duration);
  boost::system::error_code ec;
  // An aborted wait lands in ec instead of throwing system_error, so it can become Cancelled
  // below.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A cancellation that came as the timer fired finds nothing to cut short; it counts all the same.
  if (ec || cancelled(cancellation)) throw Cancelled();
}

}  // namespace

Task<bool> isCancelled() {
  auto cancellation = co_await asio::this_coro::cancellation_state;
  co_return cancelled(cancellation);
}

Task<void> checkCancellation() {
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancelled(cancellation)) throw Cancelled();
}

Task<void> sleepFor(std::chrono::nanoseconds duration) { return sleepOn<asio::steady_timer>(duration); }

Task<void> sleepOnContinuousClock(std::chrono::nanoseconds duration) { return sleepOn<ContinuousTimer>(duration); }

}  // namespace tw

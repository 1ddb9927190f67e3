/*
 * Coroutine helpers that report cancellation by throwing, either on a direct check of the
 * coroutine's state or out of a timer wait.
 */
#include "TidewellKit/Support/Runtime.hpp"

#include <boost/asio/steady_timer.hpp>

#include "TidewellKit/Support/Error.hpp"

namespace tw {

Task<void> checkCancellation() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw Cancelled();
}

Task<void> sleepFor(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  try {
    // Cancelling the wait makes it throw operation_aborted, which the handler below passes on.
    co_await timer.async_wait(asio::use_awaitable);
  } catch (...) {
    rethrowNormalized(std::current_exception());
  }
}

}  // namespace tw

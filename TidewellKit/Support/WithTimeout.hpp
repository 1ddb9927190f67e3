#pragma once
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <chrono>
#include <optional>

#include "TidewellKit/Support/Async.hpp"
#include "TidewellKit/Support/ContinuousClock.hpp"
#include "TidewellKit/Support/Error.hpp"
#include "TidewellKit/Support/Runtime.hpp"

namespace tw {

// Races an operation against a timer on the continuous clock. The first of the operation, the
// timer and the caller's cancellation wins; the loser is cancelled and awaited before this returns.
// When the timer wins, the error that makeTimeoutError() returns is thrown; when the cancellation
// wins, Cancelled, also for one that came before (then the operation never starts).
template <class T, class MakeTimeoutError>
Task<T> withTimeout(std::chrono::nanoseconds timeout, Task<T> operation, MakeTimeoutError makeTimeoutError) {
  co_await checkCancellation();
  auto ex = co_await asio::this_coro::executor;
  ContinuousTimer timer(ex);
  timer.expires_after(timeout);

  if constexpr (std::is_void_v<T>) {
    // Named locals: see TidewellKit/Support/Async.hpp (g++ 12).
    auto race = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(operation), asio::deferred),
                                                        timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, opError, timerError] = co_await std::move(race);
    if (order[0] == 0) {
      if (opError) rethrowNormalized(opError);
      co_return;
    }
    if (timerError) throw Cancelled();
    throw makeTimeoutError();
  } else {
    auto wrapped = [](Task<T> op) -> Task<std::optional<T>> { co_return co_await std::move(op); };
    auto race = asio::experimental::make_parallel_group(
                    asio::co_spawn(ex, wrapped(std::move(operation)), asio::deferred), timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, opError, value, timerError] = co_await std::move(race);
    if (order[0] == 0) {
      if (opError) rethrowNormalized(opError);
      co_return std::move(*value);
    }
    if (timerError) throw Cancelled();
    throw makeTimeoutError();
  }
}

}  // namespace tw

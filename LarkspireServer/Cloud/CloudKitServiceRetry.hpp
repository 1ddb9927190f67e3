/*
 * Turns one failing operation into a bounded series of tries, asking retryWait after each failure
 * but the last try's whether to go on: with 4 attempts there are at most 3 waits.
 */
#pragma once
// The retry policy's template body; included by CloudKitService.hpp.
#include "LarkspireServer/Cloud/CloudKitService.hpp"
#include "TidewellKit/Support/Async.hpp"

namespace lark {

template <class T>
tw::Task<T> CloudKitService::withRetry(int attempts, std::function<tw::Task<T>()> operation, Sleep sleep) {
  const int tries = attempts < 1 ? 1 : attempts;
  for (int attempt = 0;; ++attempt) {
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await operation();
        co_return;
      } else {
        co_return co_await operation();
      }
    } catch (...) {
      // The error is stored and handled below because co_await is not allowed inside a catch
      // handler.
      failure = std::current_exception();
    }
    if (attempt == tries - 1) std::rethrow_exception(failure);
    const auto wait = retryWait(failure, attempt);
    if (!wait) std::rethrow_exception(failure);
    if (sleep)
      co_await sleep(*wait);
    else
      co_await tw::sleepOnContinuousClock(*wait);
  }
}

}  // namespace lark

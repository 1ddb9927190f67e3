#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "TidewellKit/Support/AsyncStream.hpp"
#include "TidewellKit/Support/Error.hpp"
#include "TidewellKit/Support/Runtime.hpp"
#include "TidewellKit/Support/WithTimeout.hpp"
#include "tests/support/TestSupport.hpp"

namespace larktest {

// The error a test's own wait ends with when its limit passes.
struct TimedOut : tw::Error {
  TimedOut() : Error("test wait timed out") {}
};

// Waits until `condition` holds, for code that works on other threads.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kWaitLimit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

// The stream's next value, or nothing when it ended or nothing came within `limit`.
template <class T>
tw::Task<std::optional<T>> nextWithin(tw::AsyncStream<T> stream, std::chrono::milliseconds limit) {
  try {
    co_return co_await tw::withTimeout(limit, stream.next(), [] { return TimedOut(); });
  } catch (const TimedOut&) {
    co_return std::nullopt;
  }
}

}  // namespace larktest

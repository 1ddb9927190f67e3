/*
 * Races an operation against a timer and checks which outcome the caller gets: the result, the
 * operation's own error, the timeout's error or a cancellation. The waits are far apart, such as
 * 30ms against 5s, so the winner doesn't hang on scheduling.
 */
#include "TidewellKit/Support/WithTimeout.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <stdexcept>

#include "tests/support/TestSupport.hpp"
#include "tests/support/Waiting.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using larktest::runAsync;
using larktest::TimedOut;

TEST(WithTimeout, OperationWins) {
  asio::io_context io;
  auto op = []() -> tw::Task<int> {
    co_await tw::sleepFor(5ms);
    co_return 3;
  };
  auto v = runAsync(io, tw::withTimeout(500ms, op(), [] { return TimedOut(); }));
  EXPECT_EQ(v, 3);
}

TEST(WithTimeout, TimerWinsAndTheOperationIsCancelledAndAwaited) {
  asio::io_context io;
  bool opSawCancel = false;
  // The coroutine reads its captures through the lambda object after it suspends, so `op` must
  // live until runAsync returns.
  auto op = [&]() -> tw::Task<void> {
    try {
      co_await tw::sleepFor(5s);
    } catch (const tw::Cancelled&) {
      opSawCancel = true;
      throw;
    }
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(runAsync(io, tw::withTimeout(30ms, op(), [] { return TimedOut(); })), TimedOut);
  // Nothing runs `io` after runAsync, so the flag can be set only if the operation's end was
  // awaited.
  EXPECT_TRUE(opSawCancel);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(WithTimeout, OperationErrorWinsAtOnce) {
  asio::io_context io;
  auto op = []() -> tw::Task<int> {
    throw std::runtime_error("failed");
    // Never reached, but it makes the lambda a coroutine; without it the exception would leave the
    // op() call itself, before withTimeout is entered.
    co_return 0;
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(runAsync(io, tw::withTimeout(2s, op(), [] { return TimedOut(); })), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(WithTimeout, CallerCancellationWins) {
  asio::io_context io;
  auto op = []() -> tw::Task<void> { co_await tw::sleepFor(5s); };
  asio::cancellation_signal signal;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, tw::withTimeout(3s, op(), [] { return TimedOut(); }),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   error = e;
                   done = true;
                 }));
  // Lets the operation reach its sleep first, so that the signal meets a wait in progress.
  io.run_for(20ms);
  signal.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(larktest::runUntil(io, [&] { return done; }));
  EXPECT_TRUE(tw::isCancellation(error));
}

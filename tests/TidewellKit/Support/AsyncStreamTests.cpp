#include "TidewellKit/Support/AsyncStream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <numeric>
#include <thread>

#include "tests/support/TestSupport.hpp"
#include "tests/support/Waiting.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using larktest::runAsync;

namespace {

// Set on a thread while it runs a producer's step.
thread_local bool insideProducerStep = false;

tw::Task<std::vector<int>> drain(tw::AsyncStream<int> s) {
  std::vector<int> out;
  while (auto v = co_await s.next()) out.push_back(*v);
  co_return out;
}

}  // namespace

TEST(AsyncStream, DeliversInOrderThenEndsAndIgnoresLateValues) {
  asio::io_context io;
  tw::AsyncStream<int> s;
  s.yield(1);
  s.yield(2);
  s.finish();
  s.yield(3);
  EXPECT_EQ(runAsync(io, drain(s)), (std::vector<int>{1, 2}));
}

TEST(AsyncStream, BufferedValuesComeBeforeTheEndError) {
  asio::io_context io;
  tw::AsyncStream<int> s;
  s.yield(7);
  s.finish(std::make_exception_ptr(std::runtime_error("boom")));
  auto first = runAsync(io, s.next());
  EXPECT_EQ(first, 7);
  EXPECT_THROW(runAsync(io, s.next()), std::runtime_error);
}

TEST(AsyncStream, ManyProducerThreadsLoseNothing) {
  asio::io_context io;
  tw::AsyncStream<int> s;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([s, t] {
      for (int i = 0; i < 1000; ++i) s.yield(t * 1000 + i);
    });
  std::thread closer([&] {
    for (auto& p : producers) p.join();
    s.finish();
  });
  auto values = runAsync(io, drain(s));
  closer.join();
  ASSERT_EQ(values.size(), 4000u);
  std::sort(values.begin(), values.end());
  for (int i = 0; i < 4000; ++i) EXPECT_EQ(values[i], i);
}

TEST(AsyncStream, ConsumerCancelEndsStreamAndTellsProducer) {
  asio::io_context io;
  tw::AsyncStream<int> s;
  int told = 0;
  s.setOnCancel([&] { ++told; });
  s.yield(1);
  s.cancel();
  s.cancel();
  EXPECT_EQ(told, 1);
  EXPECT_EQ(runAsync(io, s.next()), std::nullopt);
  int late = 0;
  s.setOnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(AsyncStream, CancellingTheWaitingTaskThrowsCancelled) {
  asio::io_context io;
  tw::AsyncStream<int> s;
  asio::cancellation_signal signal;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, s.next(),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::optional<int>) {
                   error = e;
                   done = true;
                 }));
  io.run_for(20ms);
  EXPECT_FALSE(done);
  signal.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(larktest::runUntil(io, [&] { return done; }));
  EXPECT_TRUE(tw::isCancellation(error));
  try {
    std::rethrow_exception(error);
  } catch (const tw::Cancelled&) {
  } catch (...) {
    ADD_FAILURE() << "expected tw::Cancelled";
  }
}

TEST(AsyncStream, WaitsForAValueFromAnotherThread) {
  asio::io_context io;
  tw::AsyncStream<int> s;
  std::thread producer([s] {
    std::this_thread::sleep_for(30ms);
    s.yield(42);
  });
  EXPECT_EQ(runAsync(io, s.next()), 42);
  producer.join();
}

TEST(AsyncStream, BatchesTakeEverythingBufferedInOrder) {
  asio::io_context io;
  tw::AsyncStream<int> s;
  s.yieldAll({1, 2});
  s.yield(3);
  EXPECT_EQ(runAsync(io, s.nextBatch()), (std::vector<int>{1, 2, 3}));
  s.yieldAll({4});
  s.finish(std::make_exception_ptr(std::runtime_error("end")));
  s.yieldAll({5});
  EXPECT_EQ(runAsync(io, s.nextBatch()), (std::vector<int>{4}));
  EXPECT_THROW(runAsync(io, s.nextBatch()), std::runtime_error);
}

TEST(AsyncStream, SingleValuesAndBatchesMixInOrder) {
  asio::io_context io;
  tw::AsyncStream<int> s;
  for (int i = 0; i < 200; ++i) s.yield(i);
  // Far enough for the taken values to be dropped from the front on the way.
  for (int i = 0; i < 150; ++i) ASSERT_EQ(runAsync(io, s.next()), i);
  s.yieldAll({200, 201});
  s.yield(202);
  std::vector<int> rest(53);
  std::iota(rest.begin(), rest.end(), 150);
  EXPECT_EQ(runAsync(io, s.nextBatch()), rest);
  s.yieldAll({1, 2, 3});
  EXPECT_EQ(runAsync(io, s.next()), 1);
  s.yieldAll({4});
  EXPECT_EQ(runAsync(io, s.nextBatch()), (std::vector<int>{2, 3, 4}));
  s.yield(5);
  s.cancel();
  EXPECT_EQ(runAsync(io, s.next()), std::nullopt);
}

// A bounded stream takes every value, but tells its producer to hold back once the values not
// yet taken weigh the bound or more, and wakes it when the consumer's takes bring them below, or
// at the end.
TEST(AsyncStream, ABoundedStreamHoldsItsProducerBackUntilTheConsumerTakes) {
  asio::io_context io;
  tw::AsyncStream<int> s(10, [](const int& v) { return static_cast<std::size_t>(v); });
  int woken = 0;
  auto wake = [&woken] { ++woken; };
  s.yield(4);
  s.yieldAll({5});
  EXPECT_TRUE(s.hasRoom());  // 9 waits
  s.whenRoom(wake);
  EXPECT_EQ(woken, 1) << "with room the producer goes on at once";
  s.yieldAll({3, 2});  // 14 waits: nothing is refused
  EXPECT_FALSE(s.hasRoom());
  s.whenRoom(wake);
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(runAsync(io, s.next()), 4);  // 10 still waits
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(runAsync(io, s.next()), 5);  // 5
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(s.hasRoom());

  s.yield(20);
  s.whenRoom(wake);
  EXPECT_EQ(runAsync(io, s.nextBatch()), (std::vector<int>{3, 2, 20}));
  EXPECT_EQ(woken, 3);

  // The end wakes a producer that waits, however much is left to take.
  for (auto end :
       {+[](const tw::AsyncStream<int>& s) { s.finish(); }, +[](const tw::AsyncStream<int>& s) { s.cancel(); },
        +[](const tw::AsyncStream<int>& s) { s.yieldLast(1); }}) {
    tw::AsyncStream<int> full(10, [](const int& v) { return static_cast<std::size_t>(v); });
    full.yield(30);
    bool resumed = false;
    full.whenRoom([&resumed] { resumed = true; });
    EXPECT_FALSE(resumed);
    end(full);
    EXPECT_TRUE(resumed);
    EXPECT_TRUE(full.hasRoom());
  }
}

// Two producers that hold back at once (two pipes feed one stream) are both woken, by a take that
// makes room and by the end alike.
TEST(AsyncStream, EveryProducerThatHoldsBackIsWoken) {
  asio::io_context io;
  for (bool byEnd : {false, true}) {
    tw::AsyncStream<int> s(10, [](const int& v) { return static_cast<std::size_t>(v); });
    s.yield(10);
    int woken = 0;
    s.whenRoom([&woken] { ++woken; });
    s.whenRoom([&woken] { ++woken; });
    EXPECT_EQ(woken, 0);
    if (byEnd)
      s.finish();
    else
      EXPECT_EQ(runAsync(io, s.next()), 10);
    EXPECT_EQ(woken, 2) << (byEnd ? "at the end" : "by a take");
  }
}

// A deferred hand-off changes only which thread resumes the consumer: still on the consumer's own
// executor, never inside the producer's yield, in order, and from a thread outside the pool too.
TEST(AsyncStream, DeferredHandoffResumesTheConsumerOnItsStrandAfterTheProducersStep) {
  asio::thread_pool pool(2);
  auto strand = asio::make_strand(pool.get_executor());
  tw::AsyncStream<int> s(tw::AsyncStream<int>::Handoff::deferred);
  std::atomic<int> misplaced{0};
  auto consume = [s, strand, &misplaced]() -> tw::Task<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await s.next()) {
      if (!strand.running_in_this_thread() || insideProducerStep) ++misplaced;
      out.push_back(*v);
    }
    co_return out;
  };
  std::optional<std::vector<int>> received;
  asio::co_spawn(strand, consume(), [&](std::exception_ptr, std::vector<int> out) { received = std::move(out); });
  // The producer steps run on the consumer's pool; each yields and returns.
  std::atomic<int> yielded{0};
  for (int i = 0; i < 100; ++i) {
    asio::post(pool, [s, i, &yielded] {
      insideProducerStep = true;
      s.yield(i);
      ++yielded;
      std::this_thread::sleep_for(std::chrono::microseconds(50));  // still inside the producer's step
      insideProducerStep = false;
    });
  }
  std::thread outside([s, &yielded] {
    while (yielded < 100) std::this_thread::sleep_for(1ms);
    s.yield(100);
    s.finish();
  });
  outside.join();
  pool.join();
  ASSERT_TRUE(received);
  std::vector<int> expected(101);
  std::iota(expected.begin(), expected.end(), 0);
  std::vector<int> sorted = *received;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, expected);
  EXPECT_EQ(received->back(), 100);
  EXPECT_EQ(misplaced, 0);
}

TEST(AsyncStream, DeferredHandoffWakesAConsumerOnAnotherEventLoop) {
  asio::io_context io;
  asio::thread_pool pool(1);
  tw::AsyncStream<int> s(tw::AsyncStream<int>::Handoff::deferred);
  asio::post(pool, [s] {
    std::this_thread::sleep_for(30ms);
    s.yield(7);
  });
  EXPECT_EQ(runAsync(io, s.next()), 7);
  pool.join();
}

#include "TidewellKit/Support/Async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "tests/support/TestSupport.hpp"

namespace asio = boost::asio;
using larktest::runAsync;

namespace {

struct Owner {
  tw::Lifetime<Owner> lifetime{this};
};

}  // namespace

TEST(RunOn, RunsOnTheOtherExecutorAndReturnsItsResult) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto strand = asio::make_strand(pool.get_executor());
  auto body = [&]() -> tw::Task<int> {
    auto fn = [strand]() -> tw::Task<int> { co_return strand.running_in_this_thread() ? 42 : -1; };
    co_return co_await tw::runOn(strand, std::move(fn));
  };
  EXPECT_EQ(runAsync(io, body()), 42);
  pool.join();
}

TEST(RunOn, RethrowsTheOtherSidesError) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto body = [&]() -> tw::Task<void> {
    auto fn = []() -> tw::Task<void> {
      throw std::runtime_error("boom");
      co_return;
    };
    co_await tw::runOn(pool.get_executor(), std::move(fn));
  };
  EXPECT_THROW(runAsync(io, body()), std::runtime_error);
  pool.join();
}

TEST(CallOn, RunsOnTheStrandThenResumesTheCallerOnItsOwnLoop) {
  asio::io_context io;
  asio::thread_pool pool(2);
  auto strand = asio::make_strand(pool.get_executor());
  bool onStrand = false;
  auto body = [&]() -> tw::Task<std::thread::id> {
    auto fn = [&onStrand, strand] { onStrand = strand.running_in_this_thread(); };
    co_await tw::callOn(strand, std::move(fn));
    co_return std::this_thread::get_id();
  };
  EXPECT_EQ(runAsync(io, body()), std::this_thread::get_id());
  EXPECT_TRUE(onStrand);
  pool.join();
}

TEST(CallOn, RethrowsTheWorksErrorAlsoWhenCalledFromTheStrandItself) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto strand = asio::make_strand(pool.get_executor());
  auto body = [strand]() -> tw::Task<void> {
    auto fn = [strand] {
      if (!strand.running_in_this_thread()) throw std::logic_error("not on the strand");
      throw std::runtime_error("boom");
    };
    co_await tw::callOn(strand, std::move(fn));
  };
  auto onStrand = [&]() -> tw::Task<void> {
    auto task = body();
    co_await tw::runOn(strand, std::move(task));
  };
  EXPECT_THROW(runAsync(io, onStrand()), std::runtime_error);
  pool.join();
}

TEST(OneShot, WaitersGetTheFirstValueSetFromAnyThread) {
  asio::io_context io;
  tw::OneShot<int> value;
  auto waitTwice = [value]() -> tw::Task<int> {
    int a = co_await value.wait();
    int b = co_await value.wait();
    co_return a + b;
  };
  std::thread setter([value] {
    EXPECT_TRUE(value.set(21));
    EXPECT_FALSE(value.set(5));
  });
  EXPECT_EQ(runAsync(io, waitTwice()), 42);
  setter.join();
  EXPECT_TRUE(value.isSet());
}

TEST(OneShot, VoidWaitReturnsAtOnceWhenAlreadySet) {
  asio::io_context io;
  tw::OneShot<> done;
  done.set();
  runAsync(io, done.wait());
  EXPECT_TRUE(done.isSet());
}

TEST(Lifetime, TokensSeeTheOwnerGo) {
  auto owner = std::make_unique<Owner>();
  auto token = owner->lifetime.token();
  EXPECT_EQ(token.get(), owner.get());
  EXPECT_TRUE(token);
  owner.reset();
  EXPECT_EQ(token.get(), nullptr);
  EXPECT_FALSE(token);
}

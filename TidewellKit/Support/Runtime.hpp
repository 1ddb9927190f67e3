#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace tw {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;
// An object's own serial executor: a strand over the shared background pool.
using Strand = asio::strand<Executor>;

template <class T = void>
using Task = asio::awaitable<T>;

// The process's main loop (run by one thread) and the shared background pool.
class Runtime {
 public:
  explicit Runtime(std::size_t backgroundThreads = 4) : background_(backgroundThreads) {}
  ~Runtime() {
    background_.stop();
    background_.join();
  }
  asio::io_context& mainLoop() { return main_; }
  Executor main() { return main_.get_executor(); }
  Executor background() { return background_.get_executor(); }
  Strand makeStrand() { return asio::make_strand(background()); }

 private:
  asio::io_context main_;
  asio::thread_pool background_;
};

// Fails with Cancelled when the current coroutine's cancellation has been requested.
Task<void> checkCancellation();

// Sleeps on a steady timer; cancellation surfaces as Cancelled.
Task<void> sleepFor(std::chrono::nanoseconds duration);

}  // namespace tw

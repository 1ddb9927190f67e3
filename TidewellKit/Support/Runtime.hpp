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
//
// Destruction is safe with work pending anywhere: the pool's threads are stopped and joined first,
// then the main loop's pending handlers are destroyed (they may hold strands of the pool, which
// still exists), then the pool's (they may hold work of the main loop, which still exists).
class Runtime {
 public:
  explicit Runtime(std::size_t backgroundThreads = 4) : background_(backgroundThreads) {}
  ~Runtime() {
    background_.stop();
    background_.join();
    main_.shutdown();
    background_.shutdown();
  }
  asio::io_context& mainLoop() { return main_; }
  Executor main() { return main_.get_executor(); }
  Executor background() { return background_.get_executor(); }
  Strand makeStrand() { return asio::make_strand(background()); }

 private:
  // The execution contexts with their teardown steps made callable in the order above.
  struct MainLoop : asio::io_context {
    using asio::io_context::shutdown;
  };
  struct Pool : asio::thread_pool {
    using asio::thread_pool::shutdown;
    using asio::thread_pool::thread_pool;
  };

  MainLoop main_;
  Pool background_;
};

}  // namespace tw

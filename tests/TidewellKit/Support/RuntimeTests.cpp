#include "TidewellKit/Support/Runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <memory>
#include <optional>

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(Runtime, TearsDownSafelyWithWorkPendingOnBothLoops) {
  // Caught by AddressSanitizer when the pool is freed before the main loop's handlers.
  auto runtime = std::make_unique<tw::Runtime>(2);
  // Only the pending work holds strands when the runtime goes: a strand of our own would outlive it.
  std::optional<tw::Strand> strandHolder(runtime->makeStrand());
  auto& strand = *strandHolder;
  auto released = std::make_shared<int>(0);
  std::weak_ptr<int> watch = released;

  // A main-loop wait whose handler runs on a strand of the pool (it keeps the pool's work count).
  auto mainTimer = std::make_shared<asio::steady_timer>(runtime->mainLoop(), 1h);
  mainTimer->async_wait(asio::bind_executor(strand, [mainTimer, r = released](boost::system::error_code) {}));
  mainTimer.reset();
  // A main-loop handler that, when it is destroyed unrun, hands work to the pool.
  struct PostsWhenDestroyed {
    tw::Strand strand;
    ~PostsWhenDestroyed() {
      asio::post(strand, [] {});
    }
  };
  auto poster = std::make_shared<PostsWhenDestroyed>(PostsWhenDestroyed{strand});
  asio::post(runtime->mainLoop(), [p = std::move(poster)] {});
  // Pool work that holds a main-loop timer.
  std::promise<void> parked;
  asio::post(strand, [&runtime, &parked, r = released] {
    auto timer = std::make_shared<asio::steady_timer>(runtime->mainLoop(), 1h);
    timer->async_wait([timer, r](boost::system::error_code) {});
    parked.set_value();
  });
  parked.get_future().wait();
  released.reset();
  strandHolder.reset();

  runtime.reset();
  EXPECT_TRUE(watch.expired());
}

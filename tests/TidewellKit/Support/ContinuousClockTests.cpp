/*
 * Checks that a blocking Boost.Asio timer wait of 20 ms lasts at least that long as measured by
 * ContinuousClock.
 */
#include "TidewellKit/Support/ContinuousClock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(ContinuousClock, IsMonotonicAndDrivesATimer) {
  auto a = tw::ContinuousClock::now();
  asio::io_context io;
  tw::ContinuousTimer timer(io);
  timer.expires_after(20ms);
  timer.wait();
  EXPECT_GE(tw::ContinuousClock::now() - a, 20ms);
}

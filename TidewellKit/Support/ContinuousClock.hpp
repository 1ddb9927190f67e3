#pragma once
#include <boost/asio/basic_waitable_timer.hpp>
#include <chrono>
#include <ctime>

namespace tw {

// A clock that keeps running while the machine sleeps (CLOCK_BOOTTIME). Time-outs that must
// count sleep use it.
struct ContinuousClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ContinuousClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(duration(static_cast<rep>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
  }
};

using ContinuousTimer = boost::asio::basic_waitable_timer<ContinuousClock>;

}  // namespace tw

#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <string>
#include <vector>

#include "LarkspireServer/Catalog/ProjectStore.hpp"

namespace catalogtest {

// Stands in for xcodebuild -list: answers per display name, counts the inspections, and can hold
// them until released (a held inspection ends with the cancellation error when its task is cancelled).
class FakeInspector {
 public:
  explicit FakeInspector(boost::asio::io_context& io) : gate_(io, boost::asio::steady_timer::time_point::max()) {}

  std::map<std::string, lark::ProjectInspector::Inspection> results;
  std::map<std::string, std::string> failures;
  std::vector<std::string> calls;
  bool hold = false;
  int waiting = 0;

  void release() {
    hold = false;
    gate_.cancel();
  }

  lark::ProjectStore::Inspect function() {
    return [this](lark::Project p) -> tw::Task<lark::ProjectInspector::Inspection> { return inspect(std::move(p)); };
  }

 private:
  tw::Task<lark::ProjectInspector::Inspection> inspect(lark::Project p) {
    namespace asio = boost::asio;
    calls.push_back(p.displayName);
    while (hold) {
      ++waiting;
      co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
      --waiting;
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) throw tw::Cancelled();
    }
    if (auto f = failures.find(p.displayName); f != failures.end())
      throw lark::ProjectInspectionError::xcodebuildFailed(f->second);
    co_return results[p.displayName];
  }

  boost::asio::steady_timer gate_;
};

}  // namespace catalogtest

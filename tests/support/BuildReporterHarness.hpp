#pragma once
// A build reporter on a strand of its own, reporting to a main loop that the test's thread drives.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LarkspireServer/Builds/BuildLogWriter.hpp"
#include "LarkspireServer/Builds/BuildReporter.hpp"
#include "LarkspireServer/Builds/PipelineUpdate.hpp"
#include "TidewellKit/Support/Runtime.hpp"
#include "tests/support/TestSupport.hpp"

namespace larktest {

class BuildReporterHarness {
 public:
  explicit BuildReporterHarness(std::chrono::nanoseconds flushInterval) : runtime(2) {
    log = std::make_shared<lark::BuildLogWriter>(logFile(), std::vector<std::string>{"Larkspire log", ""});
    auto report = [this](const lark::PipelineUpdate& update) {
      EXPECT_EQ(std::this_thread::get_id(), mainThread_);
      if (onUpdate) onUpdate(update);
      updates.push_back(update);
    };
    reporter = std::make_shared<lark::BuildReporter>(runtime.main(), runtime.makeStrand(), log, report, flushInterval);
  }

  // Runs `f` on the reporter's strand and returns its result.
  template <class F>
  auto onStrand(F f) {
    using T = decltype(f());
    auto task = [](tw::Strand strand, F f) -> tw::Task<T> {
      auto body = [f]() -> tw::Task<T> { co_return f(); };
      co_return co_await boost::asio::co_spawn(strand, std::move(body), boost::asio::use_awaitable);
    };
    return runAsync(runtime.mainLoop(), task(reporter->strand(), std::move(f)));
  }
  // Runs a task on the reporter's strand and waits for it.
  template <class T>
  T awaitOnStrand(tw::Task<T> work) {
    auto task = [](tw::Strand strand, tw::Task<T> work) -> tw::Task<T> {
      co_return co_await boost::asio::co_spawn(strand, std::move(work), boost::asio::use_awaitable);
    };
    return runAsync(runtime.mainLoop(), task(reporter->strand(), std::move(work)));
  }
  void drain() {
    for (int i = 0; i < 5; ++i) runAsync(runtime.mainLoop(), []() -> tw::Task<void> { co_return; }());
  }

  fs::path logFile() const { return dir / "build.log"; }

  TempDir dir;
  tw::Runtime runtime;
  std::shared_ptr<lark::BuildLogWriter> log;
  std::shared_ptr<lark::BuildReporter> reporter;
  std::vector<lark::PipelineUpdate> updates;
  std::function<void(const lark::PipelineUpdate&)> onUpdate;  // on the main loop, before it is kept

 private:
  std::thread::id mainThread_ = std::this_thread::get_id();
};

}  // namespace larktest

#include "TidewellKit/Support/Async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <random>
#include <thread>

#include "TidewellKit/Support/TaskGroup.hpp"
#include "tests/support/TestSupport.hpp"

namespace asio = boost::asio;
using larktest::runAsync;
using namespace std::chrono_literals;

namespace {

struct Owner {
  tw::Lifetime<Owner> lifetime{this};
};

// When a waiting coroutine is cancelled: before its wait begins (while it still waits for a gate
// that ignores cancellation), or once the wait has begun.
enum class When { before, during };

struct CancelledWait {
  bool ended = false;
  std::exception_ptr error;
  std::chrono::steady_clock::duration took{};  // from the cancellation to the end
};

// Runs `wait` in a coroutine on a loop of its own, with throw_if_cancelled as given, cancels the
// coroutine `when`, then runs the loop until the coroutine has ended (at most `limit`). `after`
// runs right after the cancellation.
CancelledWait cancelledWait(When when, bool throwIfCancelled, std::function<tw::Task<void>()> wait,
                            std::function<void()> after = {}, std::chrono::milliseconds limit = 3s) {
  asio::io_context io;
  tw::OneShot<> gate;
  bool waiting = false;
  CancelledWait outcome;
  auto body = [&]() -> tw::Task<void> {
    co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
    co_await gate.wait(tw::OnCancel::ignored);
    waiting = true;
    co_await wait();
  };
  asio::cancellation_signal signal;
  asio::co_spawn(io, body(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   outcome.error = e;
                   outcome.ended = true;
                 }));
  io.poll();
  if (when == When::during) {
    gate.set();
    larktest::runUntil(
        io, [&] { return waiting; }, limit);
    io.restart();
    io.poll();  // into the wait
  }
  EXPECT_FALSE(outcome.ended);
  const auto cancelled = std::chrono::steady_clock::now();
  signal.emit(asio::cancellation_type::all);
  if (after) after();
  if (when == When::before) gate.set();
  larktest::runUntil(
      io, [&] { return outcome.ended; }, limit);
  outcome.took = std::chrono::steady_clock::now() - cancelled;
  return outcome;
}

std::string describeCase(When when, bool throwIfCancelled) {
  return std::string(when == When::before ? "cancelled before the wait" : "cancelled during the wait") +
         (throwIfCancelled ? ", throw_if_cancelled on" : ", throw_if_cancelled off");
}

// Built outside the co_await expressions that take them (TidewellKit/Support/Async.hpp).
constexpr tw::WaitRule endsRule{.cancel = tw::OnCancel::ends};
constexpr tw::WaitRule ignoredRule{.cancel = tw::OnCancel::ignored};
constexpr tw::WaitRule passedOnRule{.cancel = tw::OnCancel::passedOn};

const std::vector<std::pair<When, bool>> everyMode = {
    {When::before, true}, {When::before, false}, {When::during, true}, {When::during, false}};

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

TEST(OneShot, ACancellationBeforeOrDuringTheWaitEndsItUnlessItIsIgnored) {
  for (const auto& [when, throwIfCancelled] : everyMode) {
    SCOPED_TRACE(describeCase(when, throwIfCancelled));
    tw::OneShot<int> never;
    auto waitFor = [never]() -> tw::Task<void> { co_await never.wait(); };
    auto ended = cancelledWait(when, throwIfCancelled, waitFor);
    ASSERT_TRUE(ended.ended);
    EXPECT_TRUE(tw::isCancellation(ended.error)) << tw::describe(ended.error);

    // With throw_if_cancelled on, Asio itself refuses any co_await after a cancellation.
    if (when == When::before && throwIfCancelled) continue;
    tw::OneShot<int> later;
    int got = 0;
    auto patient = [later, &got]() -> tw::Task<void> { got = co_await later.wait(tw::OnCancel::ignored); };
    auto lasted = cancelledWait(when, throwIfCancelled, patient, [later] { later.set(7); });
    ASSERT_TRUE(lasted.ended);
    EXPECT_FALSE(lasted.error) << tw::describe(lasted.error);
    EXPECT_EQ(got, 7);
  }
}

TEST(OneShot, AValueSetAfterTheWaiterGaveUpGoesToTheOthers) {
  tw::OneShot<int> value;
  auto waitFor = [value]() -> tw::Task<void> { co_await value.wait(); };
  auto first = cancelledWait(When::during, true, waitFor);
  ASSERT_TRUE(first.ended);
  EXPECT_TRUE(tw::isCancellation(first.error));
  value.set(5);
  asio::io_context io;
  EXPECT_EQ(runAsync(io, value.wait()), 5);
}

// The bridge, by its three answers to a cancellation, in both modes of the awaiting coroutine.
TEST(Bridge, ACancellationEndsTheWaitIsIgnoredOrIsPassedOnAsItsRuleSays) {
  for (const auto& [when, throwIfCancelled] : everyMode) {
    SCOPED_TRACE(describeCase(when, throwIfCancelled));

    // ends: the result that comes later is dropped; a wait cancelled before never starts.
    int started = 0;
    tw::Resumer<int> kept;
    auto ending = [&]() -> tw::Task<void> {
      auto start = [&](tw::Resumer<int> r) {
        ++started;
        kept = r;
      };
      co_await tw::bridge<int>(std::move(start), endsRule);
    };
    auto ended = cancelledWait(when, throwIfCancelled, ending);
    ASSERT_TRUE(ended.ended);
    EXPECT_TRUE(tw::isCancellation(ended.error)) << tw::describe(ended.error);
    EXPECT_EQ(started, when == When::before ? 0 : 1);
    if (kept) {
      EXPECT_TRUE(kept.isDone());
      kept.resume(3);  // dropped
    }

    // With throw_if_cancelled on, Asio itself refuses any co_await after a cancellation: only a
    // wait under way can outlast one there.
    if (when == When::before && throwIfCancelled) continue;

    // ignored: the wait lasts until its result, which comes after the cancellation.
    tw::Resumer<int> answer;
    bool released = false;
    int got = 0;
    auto lasting = [&]() -> tw::Task<void> {
      auto start = [&](tw::Resumer<int> r) {
        answer = r;
        if (released) r.resume(9);
      };
      got = co_await tw::bridge<int>(std::move(start), ignoredRule);
    };
    auto release = [&] {
      released = true;
      if (answer) answer.resume(9);
    };
    auto lasted = cancelledWait(when, throwIfCancelled, lasting, release);
    ASSERT_TRUE(lasted.ended);
    EXPECT_FALSE(lasted.error) << tw::describe(lasted.error);
    EXPECT_EQ(got, 9);

    // passedOn: the hook stops the work, whose end ends the wait.
    answer = {};
    int hooked = 0;
    auto passing = [&]() -> tw::Task<void> {
      auto start = [&](tw::Resumer<int> r) {
        answer = r;
        r.onCancel([&] {
          ++hooked;
          answer.fail(std::make_exception_ptr(std::runtime_error("stopped")));
        });
      };
      co_await tw::bridge<int>(std::move(start), passedOnRule);
    };
    auto passed = cancelledWait(when, throwIfCancelled, passing);
    ASSERT_TRUE(passed.ended);
    EXPECT_EQ(hooked, 1);
    EXPECT_EQ(tw::describe(passed.error), "stopped");
  }
}

TEST(Bridge, AResumerCalledAtOnceInsideTheStartResumesTheWaiterAfterIt) {
  asio::io_context io;
  bool startReturned = false;
  auto body = [&]() -> tw::Task<int> {
    auto start = [&](tw::Resumer<int> r) {
      r.resume(4);
      r.resume(5);  // only the first counts
      startReturned = true;
    };
    co_return co_await tw::bridge<int>(std::move(start));
  };
  EXPECT_EQ(runAsync(io, body()), 4);
  EXPECT_TRUE(startReturned);
}

// ---- sleeps ----

TEST(Sleep, ACancelledSleepThrowsCancelledAtOnceBeforeOrDuringIt) {
  const std::vector<std::pair<const char*, tw::Task<void> (*)(std::chrono::nanoseconds)>> sleeps = {
      {"steady", &tw::sleepFor}, {"continuous", &tw::sleepOnContinuousClock}};
  for (const auto& [clock, sleep] : sleeps) {
    for (const auto& [when, throwIfCancelled] : everyMode) {
      SCOPED_TRACE(std::string(clock) + ", " + describeCase(when, throwIfCancelled));
      auto sleeping = [sleep = sleep]() -> tw::Task<void> { co_await sleep(std::chrono::seconds(30)); };
      auto ended = cancelledWait(when, throwIfCancelled, sleeping);
      ASSERT_TRUE(ended.ended);
      EXPECT_TRUE(tw::isCancellation(ended.error)) << tw::describe(ended.error);
      EXPECT_LT(ended.took, 1s);
    }
  }
}

TEST(Sleep, AnUncancelledSleepSleeps) {
  asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  runAsync(io, tw::sleepOnContinuousClock(20ms));
  runAsync(io, tw::sleepFor(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
}

TEST(Cancellation, IsCancelledAndCheckCancellationSeeAnEarlierCancellation) {
  bool seen = false;
  auto looking = [&seen]() -> tw::Task<void> {
    seen = co_await tw::isCancelled();
    co_await tw::checkCancellation();
  };
  auto ended = cancelledWait(When::before, false, looking);
  ASSERT_TRUE(ended.ended);
  EXPECT_TRUE(seen);
  EXPECT_TRUE(tw::isCancellation(ended.error));
}

// ---- the task group ----

TEST(TaskGroup, AGroupStoppedWithTasksPendingEndsEveryOne) {
  asio::io_context io;
  tw::TaskGroup group;
  tw::OneShot<> never;
  std::vector<std::exception_ptr> ends;
  int begun = 0;
  auto note = [&](std::exception_ptr e) { ends.push_back(e); };
  auto sleeper = [&]() -> tw::Task<void> {
    ++begun;
    co_await tw::sleepOnContinuousClock(30s);
  };
  auto waiter = [&]() -> tw::Task<void> {
    ++begun;
    co_await never.wait();
  };
  group.spawn(io.get_executor(), sleeper, note);
  group.spawn(io.get_executor(), waiter, note);
  io.poll();
  EXPECT_EQ(begun, 2);
  EXPECT_EQ(group.size(), 2u);
  // Stopped within a step of the loop (so at once for the two that wait), together with one
  // spawned in the same step: that one begins all the same, and is cancelled at its first wait.
  tw::TaskGroup::Handle late;
  asio::post(io, [&] {
    late = group.spawn(io.get_executor(), sleeper, note);
    group.stopAll();
    EXPECT_EQ(begun, 2) << "a task begins after the step that spawned it";
    EXPECT_FALSE(late.ended());
    EXPECT_EQ(group.size(), 0u);
  });
  ASSERT_TRUE(larktest::runUntil(
      io, [&] { return ends.size() == 3; }, 3s));
  EXPECT_EQ(begun, 3);
  for (const auto& e : ends) EXPECT_TRUE(tw::isCancellation(e)) << tw::describe(e);
  EXPECT_TRUE(late.ended());

  // A task that ended is not stopped again; one handle stops its own task only.
  bool quick = false;
  group.spawn(io.get_executor(), [&]() -> tw::Task<void> {
    quick = true;
    co_return;
  });
  auto one = group.spawn(io.get_executor(), sleeper, note);
  auto other = group.spawn(io.get_executor(), sleeper, note);
  io.restart();
  io.poll();
  EXPECT_TRUE(quick);
  EXPECT_EQ(group.size(), 2u);
  one.cancel();
  ASSERT_TRUE(larktest::runUntil(
      io, [&] { return one.ended(); }, 3s));
  EXPECT_FALSE(other.ended());
  group.stopAll();
  ASSERT_TRUE(larktest::runUntil(
      io, [&] { return other.ended(); }, 3s));
}

// Destroyed on one thread while its tasks end on others, at every moment: each task's signal must
// outlive the task's end (AddressSanitizer sees a use after free otherwise).
TEST(TaskGroup, DestroyingAGroupFromAnotherThreadWhileItsTasksEndIsSafe) {
  asio::thread_pool pool(4);
  std::mt19937 random(7);
  std::atomic<int> ended{0};
  int spawned = 0;
  for (int round = 0; round < 200; ++round) {
    auto group = std::make_unique<tw::TaskGroup>();
    for (int i = 0; i < 6; ++i) {
      auto strand = asio::make_strand(pool.get_executor());
      const auto pause = std::chrono::microseconds(random() % 400);
      auto task = [strand, pause]() -> tw::Task<void> {
        // A hop that would forward the cancellation, if the kit let it, and a sleep.
        auto inner = []() -> tw::Task<void> { co_return; };
        co_await tw::runOn(strand, std::move(inner));
        co_await tw::sleepFor(pause);
      };
      group->spawn(strand, std::move(task), [&ended](std::exception_ptr) { ++ended; });
      ++spawned;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
    std::thread destroyer([g = std::move(group)]() mutable { g.reset(); });
    destroyer.join();
  }
  pool.join();
  EXPECT_EQ(ended.load(), spawned);
}

namespace {

// An owner whose task wakes every few milliseconds, holding it only between its sleeps.
struct Ticking : std::enable_shared_from_this<Ticking> {
  static std::shared_ptr<Ticking> start(const tw::Executor& ex, int* ticks, std::exception_ptr* end, bool* ended) {
    auto owner = std::make_shared<Ticking>();
    owner->tasks.spawn(ex, loop(owner, ticks), [end, ended](std::exception_ptr e) {
      *end = e;
      *ended = true;
    });
    return owner;
  }
  static tw::Task<void> loop(std::weak_ptr<Ticking> weak, int* ticks) {
    for (;;) {
      co_await tw::sleepFor(5ms);
      auto self = weak.lock();
      if (!self) co_return;
      ++*ticks;
    }
  }
  tw::TaskGroup tasks;
};

}  // namespace

TEST(TaskGroup, AnOwnerGoneWhileItsTaskSleepsEndsTheTask) {
  asio::io_context io;
  int ticks = 0;
  std::exception_ptr end;
  bool ended = false;
  auto owner = Ticking::start(io.get_executor(), &ticks, &end, &ended);
  std::weak_ptr<Ticking> watch = owner;
  ASSERT_TRUE(larktest::runUntil(
      io, [&] { return ticks >= 2; }, 3s));
  owner.reset();  // outside a handler of the loop, the task asleep
  EXPECT_TRUE(watch.expired()) << "the task holds its owner only between its sleeps";
  const int before = ticks;
  ASSERT_TRUE(larktest::runUntil(
      io, [&] { return ended; }, 3s));
  // Cut short, or woken just as the owner went and then finding it gone.
  EXPECT_TRUE(!end || tw::isCancellation(end)) << tw::describe(end);
  EXPECT_EQ(ticks, before);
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

// 1 KiB messages between two relay connections through the development relay on loopback:
// round trips (median and 99th percentile) and one-way throughput.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <chrono>

#include "tests/support/RelayProcess.hpp"
#include "TidewellKit/Relay/RelayConnection.hpp"

namespace asio = boost::asio;
using tw::RelayConnection;

namespace {

template <class T>
T runOn(asio::io_context& io, tw::Task<T> task) {
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, auto... value) {
    error = e;
    if constexpr (!std::is_void_v<T>) {
      if (!e) result.emplace(std::move(value)...);
    }
    done = true;
  });
  io.restart();
  while (!done) io.run_one_for(std::chrono::milliseconds(10));
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Two connected peers; the second echoes whatever it receives when asked to.
struct Pair {
  relay::RelayProcess relay;
  asio::thread_pool pool{4};
  asio::io_context io;
  tw::RelayIdentity aliceId, bobId;
  std::shared_ptr<RelayConnection> alice, bob;

  Pair() {
    auto session = tw::makeWebSocketSession(pool.get_executor());
    alice = RelayConnection::create(pool.get_executor(), relay.url(), aliceId, session);
    bob = RelayConnection::create(pool.get_executor(), relay.url(), bobId, session);
    runOn(io, alice->waitUntilConnected(std::chrono::seconds(5)));
    runOn(io, bob->waitUntilConnected(std::chrono::seconds(5)));
  }
  ~Pair() {
    runOn(io, alice->stop());
    runOn(io, bob->stop());
    pool.join();
  }

  static tw::Task<void> echo(std::shared_ptr<RelayConnection> c) {
    auto events = c->events();
    for (;;) {
      auto e = co_await events.next();
      if (!e) co_return;
      if (auto m = std::get_if<RelayConnection::Message>(&*e)) co_await c->send(m->from, "echo", m->data);
    }
  }

  static tw::Task<void> awaitMessages(std::shared_ptr<RelayConnection> c, std::size_t count) {
    auto events = c->events();
    while (count > 0) {
      auto e = co_await events.next();
      if (e && std::holds_alternative<RelayConnection::Message>(*e)) --count;
    }
  }

  static tw::Task<void> roundTrip(std::shared_ptr<RelayConnection> from, std::string to, tw::Bytes data) {
    co_await from->send(to, "ping", data);
    co_await awaitMessages(from, 1);
  }

  static tw::Task<void> burst(std::shared_ptr<RelayConnection> from, std::shared_ptr<RelayConnection> to,
                              std::string toId, tw::Bytes data, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) co_await from->send(toId, "burst", data);
    co_await awaitMessages(to, count);
  }
};

void RelayRoundTrip1KiB(benchmark::State& state) {
  Pair pair;
  asio::co_spawn(pair.io, Pair::echo(pair.bob), asio::detached);
  tw::Bytes data(1024, 0x5a);
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    runOn(pair.io, Pair::roundTrip(pair.alice, pair.bobId.id(), data));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(RelayRoundTrip1KiB)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void RelayThroughput1KiB(benchmark::State& state) {
  Pair pair;
  tw::Bytes data(1024, 0x5a);
  const std::size_t burst = 1000;
  for (auto _ : state) runOn(pair.io, Pair::burst(pair.alice, pair.bob, pair.bobId.id(), data, burst));
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(burst * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(RelayThroughput1KiB)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

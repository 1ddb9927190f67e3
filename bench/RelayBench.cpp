// 1 KiB messages between two relay connections through the development relay on loopback:
// round trips (median and 99th percentile) and one-way throughput. And a device request with its
// reply over the whole path (client, sealed channels, connections) side by side with its floor: two
// bare WebSocket clients that echo frames of the same sizes through the same relay.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "tests/support/RelayProcess.hpp"
#include "TidewellKit/Protocol/TWClient.hpp"
#include "TidewellKit/Relay/RelayChannel.hpp"
#include "TidewellKit/Relay/RelayConnection.hpp"
#include "TidewellKit/Relay/RelayFrames.hpp"

namespace asio = boost::asio;
using tw::RelayConnection;

namespace {

// Blocks the calling thread until the task is done: spawns it on `io`, turns that loop here, then
// returns the task's value or rethrows its exception. The completion handler runs on this same
// thread, so what it writes to the locals needs no lock.
template <class T>
T runOn(asio::io_context& io, tw::Task<T> task) {
  // std::optional<void> does not exist, so a void task gets an int slot that stays empty.
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
  std::exception_ptr error;
  bool done = false;
  // The pack is empty for a void task and holds one value otherwise, so one handler serves both.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, auto... value) {
    error = e;
    if constexpr (!std::is_void_v<T>) {
      // After an exception the value is merely a default one; `result` then stays empty and the
      // rethrow below comes before it could be read.
      if (!e) result.emplace(std::move(value)...);
    }
    done = true;
  });
  // An io_context that ran out of work in an earlier call stays stopped, and run_one_for would
  // return at once without running anything.
  io.restart();
  while (!done) io.run_one_for(std::chrono::milliseconds(10));
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Two connected peers; the second echoes whatever it receives when asked to.
struct Pair {
  // Declared first and so destroyed last: the relay is still there while the connections and the
  // pool are taken down.
  relay::RelayProcess relay;
  asio::thread_pool pool{4};
  asio::io_context io;
  tw::RelayIdentity aliceId, bobId;
  std::shared_ptr<RelayConnection> alice, bob;

  Pair() {
    auto session = tw::makeWebSocketSession();
    alice = RelayConnection::create(pool.get_executor(), relay.url(), aliceId, session);
    bob = RelayConnection::create(pool.get_executor(), relay.url(), bobId, session);
    runOn(io, alice->waitUntilConnected(std::chrono::seconds(5)));
    runOn(io, bob->waitUntilConnected(std::chrono::seconds(5)));
  }
  // Both stops are waited for while the pool still has its threads; after the join no pool thread
  // can touch the members about to be destroyed.
  ~Pair() {
    runOn(io, alice->stop());
    runOn(io, bob->stop());
    pool.join();
  }

  // Static, with the connection passed by value: the coroutine's frame holds its own reference and
  // does not depend on a Pair. It passes over state events and ends when the stream does.
  static tw::Task<void> echo(std::shared_ptr<RelayConnection> c) {
    auto events = c->events();
    for (;;) {
      auto e = co_await events.next();
      if (!e) co_return;
      if (auto m = std::get_if<RelayConnection::Message>(&*e)) co_await c->send(m->from, "echo", m->data);
    }
  }

  // State events are read but not counted, so a connection change in the middle does not cut the
  // wait short.
  static tw::Task<void> awaitMessages(std::shared_ptr<RelayConnection> c, std::size_t count) {
    auto events = c->events();
    while (count > 0) {
      auto e = co_await events.next();
      if (e && std::holds_alternative<RelayConnection::Message>(*e)) --count;
    }
  }

  // Takes the next message from anyone as the answer, which fits here because the echoing peer is
  // the sole other client.
  static tw::Task<void> roundTrip(std::shared_ptr<RelayConnection> from, std::string to, tw::Bytes data) {
    co_await from->send(to, "ping", data);
    co_await awaitMessages(from, 1);
  }

  // Counting starts after the last send has been awaited, so the time of one burst runs until its
  // last message has been read at the far end.
  static tw::Task<void> burst(std::shared_ptr<RelayConnection> from, std::shared_ptr<RelayConnection> to,
                              std::string toId, tw::Bytes data, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) co_await from->send(toId, "burst", data);
    co_await awaitMessages(to, count);
  }
};

void RelayRoundTrip1KiB(benchmark::State& state) {
  Pair pair;
  // The echo lives on pair.io, which is turned by runOn alone: it makes progress during a round
  // trip and rests between them.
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
  // On sorted samples, 200 of them give index 198, the second largest; a single one gives index 0.
  // There must be at least one sample, since size() - 1 would wrap on an empty vector.
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
}
// Wall time, because the work is spread over pool threads and the relay, which the CPU time of the
// benchmark's own thread would miss.
BENCHMARK(RelayRoundTrip1KiB)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void RelayThroughput1KiB(benchmark::State& state) {
  Pair pair;
  tw::Bytes data(1024, 0x5a);
  const std::size_t burst = 1000;
  // No echo is spawned here, so the traffic goes one way. One iteration is 1000 messages, or
  // 1,024,000 bytes of payload.
  for (auto _ : state) runOn(pair.io, Pair::burst(pair.alice, pair.bob, pair.bobId.id(), data, burst));
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(burst * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(RelayThroughput1KiB)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ---- the device's request and its reply, side by side with a bare forwarder ----

namespace rf = tw::relayframes;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Thread switches of this process (voluntary and not) so far.
long contextSwitches() {
  rusage usage{};
  // RUSAGE_SELF sums over the threads of this process and leaves out child processes. The count
  // runs from process start, so callers take differences.
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// CPU time of this process (every thread, user and system) so far, in microseconds.
double cpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // A timeval of 2 s and 500,000 µs becomes 2,500,000.
  auto micros = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// Samples and totals of one path, added up over many calls of measure. Every sample is one round
// trip, so dividing the totals by the number of samples gives the cost of one.
struct Figures {
  std::vector<double> micros;
  long switches = 0;
  double cpu = 0;
  // Sorts in place, hence not const; the order in which samples were taken is lost, and nothing
  // here needs it. With an even count it returns the upper of the two middle values.
  double median() {
    std::sort(micros.begin(), micros.end());
    return micros[micros.size() / 2];
  }
  double p99() {
    std::sort(micros.begin(), micros.end());
    return micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  double switchesPerRoundTrip() const { return static_cast<double>(switches) / static_cast<double>(micros.size()); }
  double cpuPerRoundTrip() const { return cpu / static_cast<double>(micros.size()); }
};

// Routes a connection's states and the peer's packets to one channel, as the relay host does.
struct Router {
  static tw::Task<void> loop(std::shared_ptr<RelayConnection> connection, std::shared_ptr<tw::RelayChannel> channel,
                             std::string peerID, std::shared_ptr<std::size_t> lastPacketSize) {
    auto events = connection->events();
    for (;;) {
      auto next = events.next();
      auto event = co_await std::move(next);
      if (!event) co_return;
      if (const auto* state = std::get_if<RelayConnection::State>(&*event)) {
        channel->connectionStateChanged(*state);
      } else if (const auto* message = std::get_if<RelayConnection::Message>(&*event)) {
        // Packets from another sender are dropped before their size is noted, so `lastPacketSize`
        // speaks for the peer's packets alone.
        if (message->from != peerID) continue;
        *lastPacketSize = message->data.size();
        channel->receive(tw::RelayPacket::decode(message->data));
      }
    }
  }
};

// The Mac's end: answers hello and listProjects.
tw::Task<void> respond(std::shared_ptr<tw::RelayChannel> channel, tw::HelloAck ack, tw::ProjectList projects) {
  auto events = channel->events();
  for (;;) {
    auto next = events.next();
    auto event = co_await std::move(next);
    if (!event) co_return;
    if (const auto* m = event->get<tw::TWChannelEvent::Message>()) {
      // Each answer goes out with the id of the request's envelope, which ties it to the call that
      // waits for it. Other kinds get no answer.
      const auto kind = m->envelope.message.kind();
      if (kind == tw::TWMessage::Kind::hello)
        channel->send(tw::TWMessage::helloAck(ack), m->envelope.id);
      else if (kind == tw::TWMessage::Kind::listProjects)
        channel->send(tw::TWMessage::projects(projects), m->envelope.id);
    }
  }
}

// A device client asking a Mac for its projects over sealed relay channels.
struct DevicePath {
  DevicePath(const std::string& url, asio::thread_pool& pool) {
    auto session = tw::makeWebSocketSession();
    macConnection = RelayConnection::create(pool.get_executor(), url, mac, session);
    deviceConnection = RelayConnection::create(pool.get_executor(), url, device, session);
    // The two channels mirror each other: each takes its own identity, the other's public keys and
    // the opposite flag.
    macChannel = std::make_shared<tw::RelayChannel>(macConnection, mac, device.publicKeys(),
                                                    tw::PairKey(mac, device.publicKeys()), false, pool.get_executor());
    deviceChannel = std::make_shared<tw::RelayChannel>(
        deviceConnection, device, mac.publicKeys(), tw::PairKey(device, mac.publicKeys()), true, pool.get_executor());
    // Each router accepts the other end's id. What reaches the Mac is a request and what reaches
    // the device is a reply, which decides the size each one records.
    asio::co_spawn(pool, Router::loop(macConnection, macChannel, device.id(), requestSize), asio::detached);
    asio::co_spawn(pool, Router::loop(deviceConnection, deviceChannel, mac.id(), replySize), asio::detached);
    tw::HelloAck ack{.hostID = mac.id(), .hostName = "Studio Mac", .serverVersion = "1.0"};
    tw::ProjectList projects{.projects = {tw::ProjectInfo{.id = tw::Uuid::random(),
                                                          .name = "Tidepool",
                                                          .schemes = {"Tidepool"},
                                                          .configurations = {"Debug", "Release"}}},
                             .updatedAt = tw::dateFromSecondsSince1970(1'750'000'000)};
    asio::co_spawn(pool, respond(macChannel, ack, projects), asio::detached);
    macChannel->start();
    client = tw::TWClient::create(deviceChannel, pool.get_executor());
    runOn(io, macConnection->waitUntilConnected(std::chrono::seconds(5)));
    runOn(io, deviceConnection->waitUntilConnected(std::chrono::seconds(5)));
    tw::Hello hello{.installationID = "5B0C2D0E-7E0B-4C55-9C39-2A1F0E6A8D11",
                    .model = "iPhone17,1",
                    .osVersion = "26.0",
                    .appVersion = "1.0",
                    .deviceName = "Bench iPhone"};
    runOn(io, client->connect(hello, std::chrono::seconds(5)));
    // One listProjects exchange after the hello, so that the recorded sizes are those of the
    // packets to be measured; PlainForwarder is built from them.
    roundTrip();
  }
  // The client and channels go first, then the event streams on which the routers wait, and the
  // connections last. The pool belongs to the caller and must still be running, since both stops
  // are waited for.
  ~DevicePath() {
    client->disconnect();
    macChannel->cancel();
    deviceChannel->cancel();
    macConnection->events().cancel();
    deviceConnection->events().cancel();
    runOn(io, macConnection->stop());
    runOn(io, deviceConnection->stop());
  }
  void roundTrip() { runOn(io, client->listProjects()); }

  asio::io_context io;
  tw::RelayIdentity mac, device;
  std::shared_ptr<RelayConnection> macConnection, deviceConnection;
  std::shared_ptr<tw::RelayChannel> macChannel, deviceChannel;
  std::shared_ptr<tw::TWClient> client;
  // The sealed packets' sizes, for the forwarder's frames.
  std::shared_ptr<std::size_t> requestSize = std::make_shared<std::size_t>(0);
  // Shared with the detached router loops, which may still be finishing on the pool after this
  // object is gone.
  std::shared_ptr<std::size_t> replySize = std::make_shared<std::size_t>(0);
};

// A bare relay client: one blocking WebSocket, logged in, no strand, no pool.
struct BareClient {
  BareClient(const std::string& url, const tw::RelayIdentity& identity) : ws(io) {
    auto u = boost::urls::parse_uri(url).value();
    asio::ip::tcp::resolver resolver(io);
    asio::connect(ws.next_layer(), resolver.resolve(u.host(), u.port()));
    // Turns off Nagle's algorithm, which could hold back a small frame until earlier data is
    // acknowledged and so distort the floor.
    ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws.handshake(std::string(u.encoded_host_and_port()), "/");
    ws.text(true);
    // The relay speaks first: its challenge is read, the nonce signed and sent back, and the login
    // counts once the relay confirms it.
    auto nonce = rf::challengeNonce(read());
    const auto keys = identity.publicKeys();
    write(rf::authFrame(keys.signing, identity.authSignature(*nonce)));
    if (!rf::isAuthOK(read())) throw std::runtime_error("login refused");
  }
  rf::Json read() {
    // ws.read appends to the buffer, so without this the previous frame would be parsed along with
    // the new one.
    buffer.clear();
    ws.read(buffer);
    return rf::parse(beast::buffers_to_string(buffer.data()));
  }
  void write(const rf::Json& frame) { ws.write(asio::buffer(rf::serialize(frame))); }
  // Blocks until a message frame comes and skips other frames. A closed socket surfaces as an
  // exception from read().
  std::optional<rf::MessageFrame> readMessage() {
    for (;;) {
      auto incoming = rf::decodeIncoming(read());
      if (incoming && std::holds_alternative<rf::MessageFrame>(*incoming))
        return std::get<rf::MessageFrame>(std::move(*incoming));
    }
  }

  // Declared before `ws`, which is constructed from it. Nothing runs this context, as every call
  // on the socket is synchronous.
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws;
  beast::flat_buffer buffer;
};

// Two bare clients; the second answers every message with one of `replySize` bytes on its own thread.
struct PlainForwarder {
  PlainForwarder(const std::string& url, std::size_t requestSize, std::size_t replySize)
      : alice(url, aliceId), bob(url, bobId), request(requestSize, 0x5a) {
    // Started last, when the members it uses exist. From here on `bob` is read and written by this
    // thread alone, and `alice` by the caller.
    echo = std::thread([this, reply = tw::Bytes(replySize, 0xa5)] {
      // The blocking read ends by throwing, and an exception that left the thread's function would
      // terminate the process.
      try {
        for (;;) {
          auto m = bob.readMessage();
          bob.write(rf::sendFrame(m->from, "echo", reply));
        }
      } catch (...) {
        // The socket was shut down: done.
      }
    });
  }
  ~PlainForwarder() {
    boost::system::error_code ignored;
    // Wakes the echo thread from its blocking read; without it the join below would wait forever.
    // The error_code overload keeps the destructor from throwing.
    bob.ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    echo.join();
  }
  void roundTrip() {
    alice.write(rf::sendFrame(bobId.id(), "ping", request));
    alice.readMessage();
  }

  // The identities come before the clients because the clients log in with them during
  // construction, and members are initialised in order of declaration.
  tw::RelayIdentity aliceId, bobId;
  BareClient alice, bob;
  tw::Bytes request;
  std::thread echo;
};

template <class Path>
void measure(Path& path, Figures& figures, int count) {
  // Both counters cover the whole process, so whatever the idle path's threads do during these
  // rounds is charged to the path being measured.
  const long before = contextSwitches();
  const double cpuBefore = cpuMicros();
  for (int i = 0; i < count; ++i) {
    auto start = std::chrono::steady_clock::now();
    path.roundTrip();
    figures.micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  // Added rather than assigned, since each path is measured again in every iteration.
  figures.switches += contextSwitches() - before;
  figures.cpu += cpuMicros() - cpuBefore;
}

// Both in one run, in alternating rounds, so the load of the machine weighs on both alike.
void RelayRequestReplyVsPlainForwarder(benchmark::State& state) {
  relay::RelayProcess relay;
  Figures plain, device;
  {
    asio::thread_pool pool{4};
    {
      // The path comes first because the forwarder needs its packet sizes. The inner block
      // destroys both before the pool is joined.
      DevicePath path(relay.url(), pool);
      PlainForwarder forwarder(relay.url(), *path.requestSize, *path.replySize);
      // 50 unmeasured round trips on each path, so that first-use costs stay out of the figures.
      for (int i = 0; i < 50; ++i) {
        forwarder.roundTrip();
        path.roundTrip();
      }
      for (auto _ : state) {
        measure(forwarder, plain, 100);
        measure(path, device, 100);
      }
      state.counters["request_bytes"] = static_cast<double>(*path.requestSize);
      state.counters["reply_bytes"] = static_cast<double>(*path.replySize);
    }
    // Waits for the coroutines still winding down on the pool, before the relay declared above
    // goes away.
    pool.join();
  }
  state.counters["plain_median_us"] = plain.median();
  state.counters["plain_p99_us"] = plain.p99();
  state.counters["plain_switches"] = plain.switchesPerRoundTrip();
  state.counters["plain_cpu_us"] = plain.cpuPerRoundTrip();
  state.counters["device_median_us"] = device.median();
  state.counters["device_p99_us"] = device.p99();
  state.counters["device_switches"] = device.switchesPerRoundTrip();
  state.counters["device_cpu_us"] = device.cpuPerRoundTrip();
  // Above 1 the device path is slower than the bare forwarder; 1.5 would mean half as long again.
  state.counters["ratio_median"] = device.median() / plain.median();
  state.counters["ratio_p99"] = device.p99() / plain.p99();
}
// The fixed count gives each path 20 × 100 = 2000 samples, so the median is read at index 1000 and
// the 99th percentile at 1980.
BENCHMARK(RelayRequestReplyVsPlainForwarder)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

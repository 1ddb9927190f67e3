/*
 * Tests a client that connects over a channel, matches replies to its requests by replyTo and
 * passes other messages to an updates stream. The fixture joins the client to one end of an
 * in-memory pair and runs a scripted Mac as a coroutine on the other; both share one io_context,
 * so they advance only while a helper runs it. A test sets the script, connects, makes its calls
 * and compares results, error texts, recorded requests and the channel's call counts. The script
 * has to be set before the call that needs it, and after makeClient, which resets it. The last
 * test leaves the fixture and spreads client, Mac and caller over several threads.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TidewellKit/Protocol/InMemoryChannel.hpp"
#include "TidewellKit/Protocol/TWClient.hpp"
#include "tests/support/TestSupport.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using larktest::runAsync;
using tw::InMemoryChannel;
using tw::TWChannelEvent;
using tw::TWClient;
using tw::TWEnvelope;
using tw::TWMessage;
using ClientError = TWClient::ClientError;
using Kind = TWMessage::Kind;

namespace {

tw::Hello makeHello(std::string installation = "install-1") {
  return tw::Hello{.installationID = std::move(installation),
                   .model = "iPhone17,1",
                   .osVersion = "26.0",
                   .appVersion = "1.0",
                   .protocolVersion = tw::Tidewell::protocolVersion};
}

tw::HelloAck makeAck(std::string hostName = "Studio") {
  return tw::HelloAck{.hostID = std::string(64, 'a'),
                      .hostName = std::move(hostName),
                      .serverVersion = "1.0",
                      .protocolVersion = tw::Tidewell::protocolVersion};
}

tw::DeviceInfo makeDevice(std::string udid) {
  tw::DeviceInfo device;
  device.udid = std::move(udid);
  device.name = "Phone";
  return device;
}

tw::ErrorPayload remoteError(tw::ProtocolErrorCode code, std::string message) {
  return tw::ErrorPayload(code, std::move(message));
}

tw::Bytes bytes(const std::string& text) { return tw::Bytes(text.begin(), text.end()); }

// Sleeps on the caller's executor.
tw::Task<void> pause(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The outcome of an operation, for tables: the error's case and text, or none on success.
struct Failure {
  // Kind and text are copied out, since the exception itself is gone once its handler ends.
  ClientError::Case errorCase;
  std::string text;
};

// A successful result is thrown away; only the fact of success is kept. An exception of another
// type is not caught here and goes on to the caller.
template <class T>
tw::Task<std::optional<Failure>> failureOf(tw::Task<T> task) {
  try {
    co_await std::move(task);
  } catch (const ClientError& e) {
    co_return Failure{e.kind(), e.what()};
  }
  co_return std::nullopt;
}

// A client on one end of an in-memory pair and a scripted Mac on the other. The Mac records every
// request and answers it with `answer` when that gives a message.
class TWClientTest : public ::testing::Test {
 protected:
  // Long enough for the replies of the script, yet short enough that a request left unanswered
  // ends soon. Tests about time-outs pass their own values.
  static constexpr auto kTimeout = 300ms;

  static TWClient::Timeouts fastTimeouts() {
    return {.listProjects = kTimeout,
            .projectIcon = kTimeout,
            .resolveDevice = kTimeout,
            .selectDevice = kTimeout,
            .startBuild = kTimeout,
            .cancelBuild = kTimeout,
            .watchBuild = kTimeout};
  }

  void SetUp() override { makeClient(true); }

  // May be called again within a test to start over with other settings. The earlier pair is
  // closed first so that its coroutines finish. The script goes back to answering hello alone, but
  // `requests` keeps what it already holds. A Timeouts value that names a few fields leaves the
  // others at their defaults, not at kTimeout.
  void makeClient(bool linkUp, TWClient::Timeouts timeouts = fastTimeouts()) {
    if (device) closeChannels();
    std::tie(device, mac) = InMemoryChannel::createPair(linkUp);
    client = TWClient::create(device, io.get_executor(), timeouts);
    answer = [](const TWEnvelope& request) -> std::optional<TWMessage> {
      if (request.message.kind() == Kind::hello) return TWMessage::helloAck(makeAck());
      return std::nullopt;
    };
    // The coroutine reads its captures from the lambda object, which co_spawn keeps for as long as
    // the coroutine runs. `channel` holds on to this pair's end even after makeClient has put
    // another one into `mac`. `this` is a plain pointer, so the stream has to end before the
    // fixture goes away; closeChannels sees to that.
    asio::co_spawn(
        io,
        [events = mac->events(), this, channel = mac]() -> tw::Task<void> {
          while (auto event = co_await events.next()) {
            auto* message = event->get<TWChannelEvent::Message>();
            // Ready, waiting and closed events reach the Mac too, but they carry no envelope to
            // record or answer.
            if (!message) continue;
            // Recorded before the script runs, so a request counts as seen even if the script
            // closes the channel or gives no answer.
            requests.push_back(message->envelope);
            // Passing the request's id as replyTo is what lets the client find the waiting
            // request. A script that returns nothing may still send on its own, at another time or
            // more than once.
            if (auto reply = answer(message->envelope)) channel->send(*reply, message->envelope.id);
          }
        },
        asio::detached);
    mac->start();
    // The Mac's own link stays up: only the device's end is under test.
    if (!linkUp) mac->reportReady();
  }

  void TearDown() override { closeChannels(); }

  // Ends both streams so that the pump and the scripted Mac finish.
  void closeChannels() {
    device->cancel();
    mac->cancel();
    // An io_context that has stopped returns from run_for at once, so without the restart the two
    // coroutines would not get to read their closed events.
    io.restart();
    // Returns early when no work is left; the 20ms are a bound for cases where something, such as
    // a timer, is still pending.
    io.run_for(20ms);
  }

  // An error is not turned into a Failure here: it leaves runAsync and fails the test that needed
  // the connection.
  void connect() { runAsync(io, client->connect(makeHello(), kTimeout)); }

  // Takes a task of any result type; the task's own work starts when failureOf awaits it on `io`.
  std::optional<Failure> run(auto task) { return runAsync(io, failureOf(std::move(task))); }

  // The unsolicited messages so far; ends the wait after `settle` of quiet.
  std::vector<TWMessage> updatesSoFar(std::size_t count) {
    // Stops after `n` messages or at the end of the stream, so a test asks for just as many as it
    // expects. The stream and the count are parameters because the coroutine keeps those in its
    // own frame, while captures live in the lambda object.
    return runAsync(io, [](tw::AsyncStream<TWMessage> updates, std::size_t n) -> tw::Task<std::vector<TWMessage>> {
      std::vector<TWMessage> out;
      while (out.size() < n) {
        auto next = co_await updates.next();
        if (!next) break;
        out.push_back(std::move(*next));
      }
      co_return out;
    }(client->updates(), count));
  }

  bool updatesEnded() {
    return runAsync(
        io,
        [](tw::AsyncStream<TWMessage> updates) -> tw::Task<bool> {
          // Messages still buffered are read and dropped on the way to the end. There is no false
          // result: an open stream keeps the loop waiting until the limit of 1s.
          while (co_await updates.next()) {
          }
          co_return true;
        }(client->updates()),
        1s);
  }

  // Lets queued handlers run for a moment.
  void settle(std::chrono::milliseconds d = 20ms) { runAsync(io, pause(d)); }

  // Declared first and so destroyed last, after the client and the channels, as the client was
  // created with this context's executor.
  asio::io_context io;
  std::shared_ptr<InMemoryChannel> device;
  std::shared_ptr<InMemoryChannel> mac;
  std::shared_ptr<TWClient> client;
  std::function<std::optional<TWMessage>(const TWEnvelope&)> answer;
  std::vector<TWEnvelope> requests;
};

}  // namespace

TEST(TWClientError, DescriptionsAreTheUserFacingTexts) {
  struct Row {
    ClientError error;
    std::string text;
  };
  // Where a reason is optional there is one row with it and one without, since the punctuation
  // around it changes. A remote error shows the Mac's message followed by the name of its code in
  // brackets.
  const std::vector<Row> rows = {
      {ClientError::connectionTimedOut("Connection lost"),
       "Could not connect to the Mac (Connection lost). Check the internet connection."},
      {ClientError::connectionTimedOut(std::nullopt), "Could not connect to the Mac. Check the internet connection."},
      {ClientError::connectionClosed("The connection was lost."), "Connection closed: The connection was lost."},
      {ClientError::connectionClosed(std::nullopt), "Connection closed."},
      {ClientError::timedOut("listProjects"), "Timed out waiting for listProjects."},
      {ClientError::unexpectedReply("ok"), "Unexpected reply: ok."},
      {ClientError::remote(remoteError(tw::ProtocolErrorCode::unknownBuild, "No such build.")),
       "No such build. (unknownBuild)"},
      {ClientError::notConnected(), "Not connected."},
      {ClientError::peerOffline(), "The Mac is offline. Open Larkspire on the Mac and try again."},
      {ClientError::notPaired(),
       "This Mac does not know this device. Both must be signed in to iCloud with the same Apple Account."},
  };
  for (const auto& row : rows) {
    // Both accessors have to give the same text, whether the error is caught as an exception or
    // shown directly.
    EXPECT_EQ(row.error.what(), row.text);
    EXPECT_EQ(row.error.errorDescription(), row.text);
  }
}

// ---- connecting ----

TEST_F(TWClientTest, ConnectSaysHelloOnceReadyAndReturnsTheAck) {
  auto ack = runAsync(io, client->connect(makeHello("install-7"), kTimeout));
  EXPECT_EQ(ack, makeAck());
  // One request in all: the hello went out once. The start count below shows that connect() starts
  // the channel itself.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].message, TWMessage::hello(makeHello("install-7")));
  EXPECT_EQ(requests[0].replyTo, std::nullopt);
  EXPECT_EQ(device->startCalls(), 1);
}

TEST_F(TWClientTest, ConnectFailsWithTheMacsErrorOrAnUnexpectedReply) {
  answer = [](const TWEnvelope&) -> std::optional<TWMessage> {
    return TWMessage::error(remoteError(tw::ProtocolErrorCode::unsupportedVersion, "Update the app."));
  };
  auto failure = run(client->connect(makeHello(), kTimeout));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->errorCase, ClientError::Case::remote);
  EXPECT_EQ(failure->text, "Update the app. (unsupportedVersion)");

  // The failed hello has not closed the client. The next connect sends a new hello on the same
  // channel and is judged by its own reply.
  answer = [](const TWEnvelope&) -> std::optional<TWMessage> { return TWMessage::ok(); };
  failure = run(client->connect(makeHello(), kTimeout));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text, "Unexpected reply: ok.");
}

TEST_F(TWClientTest, SecondConnectSendsAnotherHelloWithoutRestartingTheChannel) {
  connect();
  answer = [](const TWEnvelope&) -> std::optional<TWMessage> { return TWMessage::helloAck(makeAck("Renamed")); };
  auto ack = runAsync(io, client->connect(makeHello(), kTimeout));
  EXPECT_EQ(ack.hostName, "Renamed");
  // One hello from connect() and one from the second call; the start count stays at one because
  // the channel was already running.
  EXPECT_EQ(requests.size(), 2u);
  EXPECT_EQ(device->startCalls(), 1);
}

TEST_F(TWClientTest, ConnectTimesOutWithTheLastWaitingTextAndCancelsTheChannel) {
  // With the link down no ready event comes, so connect() stays in its first phase and the hello
  // is never sent.
  makeClient(false);
  device->reportWaiting("Connecting");
  // The later text replaces the earlier one, so the error below names "Connection lost" and not
  // "Connecting".
  device->reportWaiting("Connection lost");
  auto failure = run(client->connect(makeHello(), 100ms));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->errorCase, ClientError::Case::connectionTimedOut);
  EXPECT_EQ(failure->text, "Could not connect to the Mac (Connection lost). Check the internet connection.");
  EXPECT_EQ(device->cancelCalls(), 1);
  EXPECT_TRUE(requests.empty());
  // The closed event that follows closes the client; its reason is the last waiting text.
  settle();
  // The client's own cancel closed the channel without an error text, so the last waiting text
  // stands in as the reason. The kind differs from the first failure: then the wait ran out, now
  // the client is closed.
  failure = run(client->connect(makeHello(), 100ms));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text, "Connection closed: Connection lost");
  EXPECT_TRUE(updatesEnded());
}

TEST_F(TWClientTest, ReadinessBeforeTheTimeOutEndsTheWaitWithoutCancellingTheChannel) {
  makeClient(false);
  auto connected = runAsync(
      io, [](std::shared_ptr<TWClient> client, std::shared_ptr<InMemoryChannel> device) -> tw::Task<tw::HelloAck> {
        auto ex = co_await asio::this_coro::executor;
        // Spawned before connect() is awaited, so that the report at 40ms falls inside the 150ms
        // wait for readiness.
        asio::co_spawn(
            ex,
            [device]() -> tw::Task<void> {
              co_await pause(40ms);
              device->reportReady();
            },
            asio::detached);
        auto hello = makeHello();
        co_return co_await client->connect(std::move(hello), 150ms);
      }(client, device));
  EXPECT_EQ(connected, makeAck());
  // Together with the 40ms already spent this goes well beyond 150ms. A readiness time-out left
  // running would cancel the channel in that span and show up in the count below.
  settle(250ms);  // past the readiness time-out
  EXPECT_EQ(device->cancelCalls(), 0);
  EXPECT_FALSE(device->isClosed());
}

TEST_F(TWClientTest, ConnectMayTakeUpToTwiceItsTimeOut) {
  makeClient(false);
  // Ready after 0.6 of the time-out, the hello answered 0.6 of it later: 1.2 in all.
  answer = [this](const TWEnvelope& request) -> std::optional<TWMessage> {
    // The reply is sent from a coroutine of its own, so the script is not held up for 120ms. The
    // id is copied because `request` refers to an event that the script's loop soon replaces.
    asio::co_spawn(
        io,
        [channel = mac, id = request.id]() -> tw::Task<void> {
          co_await pause(120ms);
          channel->send(TWMessage::helloAck(makeAck()), id);
        },
        asio::detached);
    return std::nullopt;
  };
  auto started = std::chrono::steady_clock::now();
  auto ack = runAsync(
      io, [](std::shared_ptr<TWClient> client, std::shared_ptr<InMemoryChannel> device) -> tw::Task<tw::HelloAck> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [device]() -> tw::Task<void> {
              co_await pause(120ms);
              device->reportReady();
            },
            asio::detached);
        auto hello = makeHello();
        co_return co_await client->connect(std::move(hello), 200ms);
      }(client, device));
  EXPECT_EQ(ack, makeAck());
  // Each phase takes 120ms of its own 200ms, 240ms together. Under one shared limit the connect
  // would have failed at 200ms, so getting past that point shows that the hello's wait starts
  // afresh.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

TEST_F(TWClientTest, HelloWithoutAnswerTimesOut) {
  // The link is up here, so readiness comes and it is the hello that goes unanswered. That gives
  // timedOut with the name of the request, not connectionTimedOut.
  answer = [](const TWEnvelope&) -> std::optional<TWMessage> { return std::nullopt; };
  auto failure = run(client->connect(makeHello(), 80ms));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->errorCase, ClientError::Case::timedOut);
  EXPECT_EQ(failure->text, "Timed out waiting for hello.");
}

TEST_F(TWClientTest, ConcurrentConnectsAreAllAnsweredByOneReady) {
  makeClient(false);
  auto both =
      runAsync(io, [](std::shared_ptr<TWClient> client, std::shared_ptr<InMemoryChannel> device) -> tw::Task<int> {
        auto ex = co_await asio::this_coro::executor;
        int done = 0;
        // Captures by reference, so `one`, `done`, `client` and `device` must outlive both
        // coroutines; the polling loop below holds this frame until they are done.
        auto one = [&]() -> tw::Task<void> {
          auto hello = makeHello();
          co_await client->connect(std::move(hello), 300ms);
          ++done;
        };
        asio::co_spawn(ex, one(), asio::detached);
        asio::co_spawn(ex, one(), asio::detached);
        // Gives both connects time to start and wait, so that the single report has to wake the
        // two of them.
        co_await pause(30ms);
        device->reportReady();
        // Ends as soon as both are counted and gives up after 50 rounds of 10ms, so a connect that
        // was never woken gives a wrong count instead of a hang.
        for (int i = 0; i < 50 && done < 2; ++i) co_await pause(10ms);
        co_return done;
      }(client, device));
  EXPECT_EQ(both, 2);
  EXPECT_EQ(device->cancelCalls(), 0);
}

TEST_F(TWClientTest, DisconnectBeforeConnectLeavesTheClientNewUntilItsPumpReadsTheClose) {
  // The channel is cancelled at once, but its closed event is only buffered: `io` has not run
  // since, so the client does not know yet. The connect that follows therefore still starts the
  // channel and fails when the event is read.
  client->disconnect();
  EXPECT_EQ(device->cancelCalls(), 1);
  auto failure = run(client->connect(makeHello(), kTimeout));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->errorCase, ClientError::Case::connectionClosed);
  // No reason is given, because a cancel carries no error and no waiting text was reported before
  // it.
  EXPECT_EQ(failure->text, "Connection closed.");
  EXPECT_EQ(device->startCalls(), 1);
}

TEST_F(TWClientTest, RequestsBeforeConnectFailWithoutSendingAnything) {
  auto failure = run(client->listProjects());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->errorCase, ClientError::Case::notConnected);
  EXPECT_EQ(failure->text, "Not connected.");
  // The refusal comes before the channel is touched: nothing is sent and the channel is not
  // started.
  EXPECT_TRUE(device->sent().empty());
  EXPECT_EQ(device->startCalls(), 0);
}

// ---- requests and their replies ----

TEST_F(TWClientTest, EachOperationSendsItsRequestAndReturnsTheAcceptedReply) {
  const auto project = tw::Uuid::random();
  const auto build = tw::Uuid::random();
  const tw::ProjectList list{.projects = {}, .updatedAt = tw::Date(std::chrono::seconds(1'800'000'000))};
  const tw::ProjectIcon icon{.projectID = project, .iconHash = "abc", .png = {0x89, 0x50}};
  const tw::DeviceResolved resolved{.device = makeDevice("UDID-1"), .autoMatched = true, .cloudDeployAvailable = false};
  const tw::DeviceCandidates candidates{.candidates = {makeDevice("UDID-1"), makeDevice("UDID-2")},
                                        .reason = "Two devices",
                                        .cloudDeployAvailable = true};
  const tw::StartBuild start{.projectID = project, .scheme = "App", .configuration = "Debug"};
  const tw::BuildAccepted accepted{.buildID = build, .queuePosition = 2};
  // Connects before the script is replaced, since the new script has no answer for a hello.
  connect();

  answer = [&](const TWEnvelope& request) -> std::optional<TWMessage> {
    switch (request.message.kind()) {
      case Kind::listProjects: return TWMessage::projects(list);
      case Kind::getProjectIcon: return TWMessage::projectIcon(icon);
      // resolveDevice accepts two kinds of reply; this one leads to the candidates alternative,
      // and the next test covers the other.
      case Kind::resolveDevice: return TWMessage::deviceCandidates(candidates);
      case Kind::selectDevice: return TWMessage::deviceResolved(resolved);
      case Kind::startBuild: return TWMessage::buildAccepted(accepted);
      case Kind::cancelBuild: return TWMessage::ok();
      case Kind::watchBuild: return TWMessage::buildFinished(tw::BuildResult{});
      default: return std::nullopt;
    }
  };

  EXPECT_EQ(runAsync(io, client->listProjects()), list);
  EXPECT_EQ(requests.back().message, TWMessage::listProjects());
  EXPECT_EQ(runAsync(io, client->projectIcon(project)), icon);
  EXPECT_EQ(requests.back().message, TWMessage::getProjectIcon(tw::ProjectIconRequest{.projectID = project}));
  auto resolution = runAsync(io, client->resolveDevice());
  EXPECT_EQ(resolution.kind(), TWClient::DeviceResolution::Case::candidates);
  EXPECT_EQ(std::get<tw::DeviceCandidates>(resolution.value), candidates);
  // The flag is read from whichever alternative is held, here the candidates with true.
  EXPECT_EQ(resolution.cloudDeployAvailable(), true);
  EXPECT_EQ(requests.back().message, TWMessage::resolveDevice());
  EXPECT_EQ(runAsync(io, client->selectDevice("UDID-2")), resolved);
  EXPECT_EQ(requests.back().message, TWMessage::selectDevice(tw::SelectDevice{.udid = "UDID-2"}));
  EXPECT_EQ(runAsync(io, client->startBuild(start)), accepted);
  EXPECT_EQ(requests.back().message, TWMessage::startBuild(start));
  // cancelBuild and watchBuild hand back the reply as a message and do not insist on one kind, so
  // the caller has to look at it.
  EXPECT_EQ(runAsync(io, client->cancelBuild(build)), TWMessage::ok());
  EXPECT_EQ(requests.back().message, TWMessage::cancelBuild(tw::BuildReference{.buildID = build}));
  EXPECT_EQ(runAsync(io, client->watchBuild(build)).kind(), Kind::buildFinished);
  EXPECT_EQ(requests.back().message, TWMessage::watchBuild(tw::BuildReference{.buildID = build}));

  // Every request went out with a fresh id and no replyTo.
  for (const auto& request : requests) EXPECT_EQ(request.replyTo, std::nullopt);
  // The hello from connect() plus the seven operations.
  EXPECT_EQ(requests.size(), 8u);
}

TEST_F(TWClientTest, ResolveDeviceAnsweredWithAResolvedDevice) {
  connect();
  const tw::DeviceResolved resolved{.device = makeDevice("UDID-1"), .autoMatched = true, .cloudDeployAvailable = false};
  answer = [&](const TWEnvelope&) -> std::optional<TWMessage> { return TWMessage::deviceResolved(resolved); };
  auto resolution = runAsync(io, client->resolveDevice());
  EXPECT_EQ(resolution.kind(), TWClient::DeviceResolution::Case::resolved);
  EXPECT_EQ(std::get<tw::DeviceResolved>(resolution.value), resolved);
  EXPECT_EQ(resolution.cloudDeployAvailable(), false);
}

TEST_F(TWClientTest, RepliesOfTheWrongKindAndErrorRepliesFailEveryOperation) {
  connect();
  using Call = std::function<tw::Task<std::optional<Failure>>()>;
  const auto id = tw::Uuid::random();
  struct Row {
    const char* operation;
    // A function and not a task, because a task can be awaited once and a row may be run twice,
    // with a wrong reply and then with an error.
    Call call;
    std::optional<TWMessage> wrongReply;  // none: any reply is accepted
  };
  // Some wrong replies are near misses: deviceCandidates is fine for resolveDevice but not for
  // selectDevice, so the check has to depend on the operation and not just on the message.
  const std::vector<Row> rows = {
      {"listProjects", [&] { return failureOf(client->listProjects()); }, TWMessage::ok()},
      {"projectIcon", [&] { return failureOf(client->projectIcon(id)); }, TWMessage::listBuilds()},
      {"resolveDevice", [&] { return failureOf(client->resolveDevice()); }, TWMessage::ok()},
      {"selectDevice", [&] { return failureOf(client->selectDevice("X")); },
       TWMessage::deviceCandidates(tw::DeviceCandidates{.candidates = {}, .reason = "none"})},
      {"startBuild",
       [&] {
         return failureOf(client->startBuild(tw::StartBuild{.projectID = id, .scheme = "A", .configuration = "B"}));
       },
       TWMessage::buildStatus(tw::BuildStatusUpdate{})},
      {"cancelBuild", [&] { return failureOf(client->cancelBuild(id)); }, std::nullopt},
      {"watchBuild", [&] { return failureOf(client->watchBuild(id)); }, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.operation);
    if (row.wrongReply) {
      answer = [&](const TWEnvelope&) { return row.wrongReply; };
      auto failure = runAsync(io, row.call());
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->errorCase, ClientError::Case::unexpectedReply);
      // The text carries the raw name of the kind that came, so an ok gives "Unexpected reply:
      // ok.".
      EXPECT_EQ(failure->text, "Unexpected reply: " + std::string(tw::rawValue(row.wrongReply->kind())) + ".");
    }
    answer = [](const TWEnvelope&) -> std::optional<TWMessage> {
      // An error reply has to fail cancelBuild and watchBuild as well, although they take other
      // kinds as they come.
      return TWMessage::error(remoteError(tw::ProtocolErrorCode::unknownBuild, "The build is not known."));
    };
    auto failure = runAsync(io, row.call());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->errorCase, ClientError::Case::remote);
    EXPECT_EQ(failure->text, "The build is not known. (unknownBuild)");
  }
}

TEST_F(TWClientTest, RemoteErrorKeepsTheMacsPayload) {
  connect();
  const auto payload = remoteError(tw::ProtocolErrorCode::notFound, "No icon yet.");
  answer = [&](const TWEnvelope&) -> std::optional<TWMessage> { return TWMessage::error(payload); };
  // Caught by hand because Failure keeps only the kind and the text, while this test compares the
  // whole payload.
  try {
    runAsync(io, client->projectIcon(tw::Uuid::random()));
    FAIL() << "expected a remote error";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), ClientError::Case::remote);
    EXPECT_EQ(e.payload(), payload);
  }
}

TEST_F(TWClientTest, RequestWithoutReplyTimesOutAndTheLateReplyGoesToUpdates) {
  // Only listProjects gets the short limit; the hello sent by connect() runs under kTimeout, which
  // is passed to it directly.
  makeClient(true, {.listProjects = 60ms});
  connect();
  std::optional<tw::Uuid> unanswered;
  answer = [&](const TWEnvelope& request) -> std::optional<TWMessage> {
    unanswered = request.id;
    return std::nullopt;
  };
  auto failure = run(client->listProjects());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->errorCase, ClientError::Case::timedOut);
  EXPECT_EQ(failure->text, "Timed out waiting for listProjects.");

  ASSERT_TRUE(unanswered);
  const tw::ProjectList late{.projects = {}, .updatedAt = tw::Date(std::chrono::seconds(1))};
  // The id is that of a request that has already ended. With no waiter left the reply counts as
  // unprompted and goes to updates, so a late project list is not lost.
  mac->send(TWMessage::projects(late), *unanswered);
  EXPECT_EQ(updatesSoFar(1), (std::vector{TWMessage::projects(late)}));
}

TEST_F(TWClientTest, GenericRequestTimesOutUnderTheKindOfTheRequest) {
  connect();
  // Here the caller gives the time-out, and the name in the error comes from the kind of the
  // message sent.
  auto failure = run(client->request(TWMessage::setActivityToken(tw::ActivityToken{}), 40ms));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text, "Timed out waiting for setActivityToken.");
}

// Requests in flight share one timer: a short time-out started after a long one still ends on
// time, and an answered request does not end the wait of the others.
TEST_F(TWClientTest, EachRequestTimesOutAtItsOwnDeadline) {
  // The list is asked for first and has 5s, the icon is asked for last and has 60ms. A timer that
  // kept to the first deadline would end the icon far too late.
  makeClient(true, {.listProjects = 5s, .projectIcon = 60ms, .resolveDevice = 150ms});
  connect();
  answer = [](const TWEnvelope& request) -> std::optional<TWMessage> {
    if (request.message.kind() == Kind::resolveDevice) return TWMessage::deviceResolved(tw::DeviceResolved{});
    return std::nullopt;
  };
  // Shared: the long request ends only when the channels close, after this test has its answer.
  auto ended = std::make_shared<std::vector<std::string>>();
  // Takes its arguments by value, so the coroutine frame owns them; the lambda has no captures
  // that could go stale.
  auto track = [](std::shared_ptr<std::vector<std::string>> ended, std::string name,
                  tw::Task<std::optional<Failure>> task) -> tw::Task<void> {
    auto failure = co_await std::move(task);
    ended->push_back(name + (failure ? ": " + failure->text : ": answered"));
  };
  auto projects = track(ended, "projects", failureOf(client->listProjects()));
  // This local name hides the fixture's channel for the rest of the test.
  auto device = track(ended, "device", failureOf(client->resolveDevice()));
  auto icon = track(ended, "icon", failureOf(client->projectIcon(tw::Uuid::random())));
  asio::co_spawn(io, std::move(projects), asio::detached);
  asio::co_spawn(io, std::move(device), asio::detached);
  asio::co_spawn(io, std::move(icon), asio::detached);
  // Well before the time-out of the hello that connect() sent, which the timer was armed for.
  settle(150ms);
  auto outcomes = *ended;
  // The order is the order of ending: the device request is answered at once, the icon follows at
  // its deadline, and the list is still pending and so absent.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"device: answered", "icon: Timed out waiting for getProjectIcon."}));
}

TEST_F(TWClientTest, DuplicateRepliesAndUnpromptedMessagesGoToUpdatesInOrder) {
  connect();
  const auto build = tw::Uuid::random();
  const TWMessage status = TWMessage::buildStatus(tw::BuildStatusUpdate{});
  answer = [&](const TWEnvelope& request) -> std::optional<TWMessage> {
    // The first reply ends the request and removes its waiter. The third message names the same
    // request but finds no waiter, so it joins the pushed status in updates, in the order sent.
    mac->send(TWMessage::ok(), request.id);          // the real reply
    mac->send(status, std::nullopt);                 // pushed by the Mac
    mac->send(TWMessage::listBuilds(), request.id);  // a second reply to the same request
    return std::nullopt;
  };
  EXPECT_EQ(runAsync(io, client->cancelBuild(build)), TWMessage::ok());
  mac->send(TWMessage::buildFinished(tw::BuildResult{}), std::nullopt);
  // The ok is not among these: a reply that was handed to its request does not show up in updates
  // as well.
  EXPECT_EQ(updatesSoFar(3),
            (std::vector{status, TWMessage::listBuilds(), TWMessage::buildFinished(tw::BuildResult{})}));
}

TEST_F(TWClientTest, UndeliverableRequestFailsAsPeerOfflineAndTheClientStaysReady) {
  connect();
  answer = [&](const TWEnvelope& request) -> std::optional<TWMessage> {
    // The report names the request's id, and that is how the client knows which waiting request to
    // fail.
    device->reportUndeliverable(request.id);
    return std::nullopt;
  };
  auto failure = run(client->listProjects());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->errorCase, ClientError::Case::peerOffline);
  EXPECT_EQ(failure->text, "The Mac is offline. Open Larkspire on the Mac and try again.");

  answer = [](const TWEnvelope&) -> std::optional<TWMessage> { return TWMessage::ok(); };
  // Works without another connect(), so the failure ended one request and left the connection
  // state alone.
  EXPECT_EQ(runAsync(io, client->watchBuild(tw::Uuid::random())), TWMessage::ok());
}

TEST_F(TWClientTest, SendWhileTheLinkIsDownIsReportedUndeliverable) {
  connect();
  // The client stays ready during a wait, so the request is still handed to the channel. The
  // channel reports it as undeliverable, and the failure is peerOffline instead of a time-out.
  device->reportWaiting("Connection lost");
  auto failure = run(client->listProjects());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->errorCase, ClientError::Case::peerOffline);
}

TEST_F(TWClientTest, UndecodableReplyFailsItsRequestAtOnce) {
  makeClient(true, {.startBuild = 2s});
  connect();
  answer = [&](const TWEnvelope& request) -> std::optional<TWMessage> {
    // A reply whose payload does not read: its replyTo still names the request.
    device->receive(bytes(R"({"id":")" + tw::Uuid::random().string() + R"(","replyTo":")" + request.id.string() +
                          R"(","type":"buildAccepted","payload":{"queuePosition":"first"}})"));
    return std::nullopt;
  };
  auto started = std::chrono::steady_clock::now();
  auto failure =
      run(client->startBuild(tw::StartBuild{.projectID = tw::Uuid::random(), .scheme = "A", .configuration = "B"}));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->errorCase, ClientError::Case::unexpectedReply);
  EXPECT_EQ(failure->text.rfind("Unexpected reply: Malformed message: ", 0), 0u) << failure->text;
  // The limit for startBuild is 2s, so ending within 1s shows that the broken reply ended the
  // request and not the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(TWClientTest, StrayReportsChangeNothing) {
  connect();
  std::optional<tw::Uuid> request;
  answer = [&](const TWEnvelope& envelope) -> std::optional<TWMessage> {
    request = envelope.id;
    // This and the next three reports come before the real reply, so if one of them wrongly ended
    // the request, the result would not be ok. They cover an unknown id, input without ids, an id
    // that matches without being a replyTo, and a wait.
    device->reportUndeliverable(tw::Uuid::random());
    device->receive(bytes("not json"));
    device->receive(bytes(R"({"id":")" + envelope.id.string() + R"(","type":"projects"})"));  // its own id only
    device->reportWaiting("Relay slow");
    mac->send(TWMessage::ok(), envelope.id);
    return std::nullopt;
  };
  EXPECT_EQ(runAsync(io, client->watchBuild(tw::Uuid::random())), TWMessage::ok());
}

// ---- closing ----

TEST_F(TWClientTest, CloseFailsEveryRequestInFlightAndEndsUpdates) {
  connect();
  int asked = 0;
  answer = [&](const TWEnvelope&) -> std::optional<TWMessage> {
    // Waits for the second request, so that both are in flight when the channel closes.
    if (++asked == 2) device->close("The connection was lost.");
    return std::nullopt;
  };
  auto failures = runAsync(io, [](std::shared_ptr<TWClient> client) -> tw::Task<std::vector<Failure>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<Failure> out;
    // Appends to `out` by reference; the loop below keeps this frame, and with it the lambda,
    // alive while the two coroutines run.
    auto one = [&](auto task) -> tw::Task<void> {
      if (auto f = co_await failureOf(std::move(task))) out.push_back(*f);
    };
    asio::co_spawn(ex, one(client->listProjects()), asio::detached);
    asio::co_spawn(ex, one(client->resolveDevice()), asio::detached);
    // At most 50 rounds of 5ms, or 250ms, which is below the 300ms of the requests. Failures
    // collected here therefore come from the close and not from time-outs.
    for (int i = 0; i < 50 && out.size() < 2; ++i) co_await pause(5ms);
    co_return out;
  }(client));
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& f : failures) {
    EXPECT_EQ(f.errorCase, ClientError::Case::connectionClosed);
    EXPECT_EQ(f.text, "Connection closed: The connection was lost.");
  }
  EXPECT_TRUE(updatesEnded());
  auto failure = run(client->listProjects());
  ASSERT_TRUE(failure);
  // After the close a request is refused as notConnected, while connect() repeats the stored
  // reason.
  EXPECT_EQ(failure->errorCase, ClientError::Case::notConnected);
  failure = run(client->connect(makeHello(), kTimeout));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text, "Connection closed: The connection was lost.");
}

TEST_F(TWClientTest, CloseWithoutErrorCarriesTheLastWaitingText) {
  struct Row {
    std::optional<std::string> waiting;
    std::string text;
  };
  for (const auto& row : std::vector<Row>{{"Connection lost", "Connection closed: Connection lost"},
                                          {std::nullopt, "Connection closed."}}) {
    SCOPED_TRACE(row.text);
    // Each row needs a new client, as a closed one cannot be connected again.
    makeClient(true);
    connect();
    answer = [&](const TWEnvelope&) -> std::optional<TWMessage> {
      // The wait is reported before the close, so its text is already known when the closed event
      // arrives without an error.
      if (row.waiting) device->reportWaiting(*row.waiting);
      device->close(std::nullopt);
      return std::nullopt;
    };
    auto failure = run(client->listProjects());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text, row.text);
  }
}

TEST_F(TWClientTest, WaitingLeavesTheClientReadyAndRequestsPending) {
  connect();
  answer = [&](const TWEnvelope& request) -> std::optional<TWMessage> {
    // The link drops and recovers while the request is waiting. Neither event may fail the
    // request, and the reply sent afterwards must still find it.
    device->reportWaiting("Reconnecting");
    device->reportReady();
    mac->send(TWMessage::ok(), request.id);
    return std::nullopt;
  };
  EXPECT_EQ(runAsync(io, client->watchBuild(tw::Uuid::random())), TWMessage::ok());
}

TEST_F(TWClientTest, NotPairedFailsEverythingCancelsTheChannelAndClosesTheClient) {
  connect();
  answer = [&](const TWEnvelope&) -> std::optional<TWMessage> {
    device->reportNotPaired();
    return std::nullopt;
  };
  auto failure =
      run(client->startBuild(tw::StartBuild{.projectID = tw::Uuid::random(), .scheme = "A", .configuration = "B"}));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->errorCase, ClientError::Case::notPaired);
  EXPECT_EQ(failure->text,
            "This Mac does not know this device. Both must be signed in to iCloud with the same Apple Account.");
  EXPECT_TRUE(updatesEnded());
  // The channel stays open after such a report, so this one cancel is the client's own doing.
  EXPECT_EQ(device->cancelCalls(), 1);
  EXPECT_TRUE(device->isClosed());
  failure = run(client->connect(makeHello(), kTimeout));
  ASSERT_TRUE(failure);
  // The first failure told the caller about pairing; from then on the client is simply closed, and
  // a new connect says so.
  EXPECT_EQ(failure->errorCase, ClientError::Case::connectionClosed);
}

TEST_F(TWClientTest, NotPairedWhileConnectingFailsTheConnect) {
  makeClient(false);
  auto failure = runAsync(io,
                          [](std::shared_ptr<TWClient> client,
                             std::shared_ptr<InMemoryChannel> device) -> tw::Task<std::optional<Failure>> {
                            auto ex = co_await asio::this_coro::executor;
                            asio::co_spawn(
                                ex,
                                [device]() -> tw::Task<void> {
                                  co_await pause(20ms);
                                  // Comes at 20ms while connect() is still waiting for readiness,
                                  // with no hello sent. The wait has to end with this error
                                  // instead of running for its full 1s.
                                  device->reportNotPaired();
                                },
                                asio::detached);
                            auto connecting = client->connect(makeHello(), 1s);
                            co_return co_await failureOf(std::move(connecting));
                          }(client, device));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->errorCase, ClientError::Case::notPaired);
}

TEST_F(TWClientTest, ReleasingTheClientLeavesTheChannelOpen) {
  connect();
  std::weak_ptr<TWClient> weak = client;
  client.reset();
  // Shows that neither the running pump nor the channel holds a strong reference to the client. If
  // one did, letting go of the last handle would not release it.
  EXPECT_TRUE(weak.expired());
  mac->send(TWMessage::ok(), std::nullopt);  // drained and dropped by the pump
  settle();
  EXPECT_EQ(device->cancelCalls(), 0);
  EXPECT_FALSE(device->isClosed());
  client = TWClient::create(device, io.get_executor());  // for TearDown
}

// Replies racing their time-outs on a thread pool: each request ends exactly once, and every reply
// that found no waiter went to updates.
TEST(TWClientConcurrency, RepliesRacingTimeOutsAnswerEachRequestOnce) {
  // The client works on four pool threads, the Mac on a thread of its own and the calls on `io`,
  // so replies and time-outs can really overlap.
  asio::thread_pool pool(4);
  auto [device, mac] = InMemoryChannel::createPair();
  auto client = TWClient::create(device, pool.get_executor());
  // Counted on the Mac's thread and read on the test's, hence atomic.
  std::atomic<int> replies{0};
  std::thread macThread;
  asio::io_context macLoop;
  asio::co_spawn(
      macLoop,
      [&, events = mac->events()]() -> tw::Task<void> {
        // `mac`, `replies` and the rest are captured by reference, so this loop has to be finished
        // before the test returns; the join at the end makes sure of it.
        while (auto event = co_await events.next()) {
          auto* message = event->get<TWChannelEvent::Message>();
          if (!message) continue;
          const auto& envelope = message->envelope;
          if (envelope.message.kind() == Kind::hello) {
            mac->send(TWMessage::helloAck(makeAck()), envelope.id);
            continue;
          }
          // A steady trickle: later requests meet their time-outs around the time their replies come.
          std::this_thread::sleep_for(20us);
          ++replies;
          mac->send(TWMessage::ok(), envelope.id);
        }
      },
      asio::detached);
  mac->start();
  // Started after the coroutine is spawned, because run() returns at once when there is no work.
  macThread = std::thread([&] { macLoop.run(); });

  asio::io_context io;
  runAsync(io, client->connect(makeHello(), 1s));
  constexpr int count = 200;
  auto outcomes = runAsync(
      io,
      [](std::shared_ptr<TWClient> client) -> tw::Task<std::pair<int, int>> {
        auto ex = co_await asio::this_coro::executor;
        // Plain integers: the coroutines that touch them are spawned on the executor of `io`, not
        // on the pool.
        int answered = 0, timedOut = 0, finished = 0;
        for (int i = 0; i < count; ++i) {
          asio::co_spawn(
              ex,
              [&, i]() -> tw::Task<void> {
                try {
                  auto message = TWMessage::listBuilds();
                  // Limits run from 0 to 5700us in steps of 300us, so i = 7 gets 2100us and i = 20
                  // starts again at 0. The Mac needs at least 20us per request, 4ms for all 200,
                  // which lies inside that range, so some requests should be answered and others
                  // should time out.
                  co_await client->request(std::move(message), std::chrono::microseconds((i % 20) * 300));
                  ++answered;
                } catch (const ClientError& e) {
                  // Other kinds of error are left uncounted on purpose: they raise `finished` but
                  // make the sum below fall short.
                  if (e.kind() == ClientError::Case::timedOut) ++timedOut;
                }
                ++finished;
              },
              asio::detached);
        }
        // Holds the frame, whose counters the coroutines refer to, for up to 400 rounds of 5ms, or
        // 2s, which is within the 5s given to runAsync.
        for (int i = 0; i < 400 && finished < count; ++i) co_await pause(5ms);
        co_return std::pair{answered, timedOut};
      }(client),
      5s);
  // Reaches 200 only if each request ended either with an answer or with a time-out; one that hung
  // or failed in another way would be missing.
  EXPECT_EQ(outcomes.first + outcomes.second, count);

  // Every reply either answered its request or went to updates; none answered twice.
  auto late = outcomes.second;
  auto updates = runAsync(
      io,
      [](tw::AsyncStream<TWMessage> stream, int want) -> tw::Task<int> {
        int n = 0;
        // Reads just as many messages as there were time-outs and needs no end of stream; with
        // none expected it returns at once.
        while (n < want) {
          if (!co_await stream.next()) break;
          ++n;
        }
        co_return n;
      }(client->updates(), late),
      5s);
  // A request that timed out leaves its reply without a waiter. With 150 answered and 50 timed
  // out, for example, 50 replies have to turn up here.
  EXPECT_EQ(updates, late);
  // The Mac saw all requests, so even one with a limit of 0 was sent before it timed out.
  EXPECT_EQ(replies.load(), count);

  // Both ends are closed before the joins: the Mac's loop and the client's work on the pool finish
  // when their streams end, and without that the joins would keep waiting.
  device->cancel();
  mac->cancel();
  macThread.join();
  pool.join();
}

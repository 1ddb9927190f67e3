// The connection against the development relay on loopback, with shortened timings.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "tests/support/RelayProcess.hpp"
#include "TidewellKit/Relay/RelayConnection.hpp"
#include "TidewellKit/Support/Base64.hpp"
#include "TidewellKit/Support/WithTimeout.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/Waiting.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Json = nlohmann::json;
using tw::RelayConnection;
using State = RelayConnection::State;

using larktest::TimedOut;

namespace {

using larktest::TestCertificates;

// Drives real RelayConnection objects against a relay process and checks what they report:
// presence, messages, push results, failures and reconnects. The fixture makes connections on a
// thread pool and runs the test's own coroutines through a separate io_context. Events are read
// from one stream per connection, and reading consumes them, so the order of the waits in a test
// matters: a helper that looks for one kind of event discards the others before it. Timings are
// handed over when a connection is made, so a test changes them before it calls connect.
tw::RelayPush alertPushPayload() {
  return tw::RelayPush{.token = "device-token",
                       .kind = tw::RelayPush::Kind::alert,
                       .priority = 10,
                       .payload = tw::toBytes(R"({"aps":{"alert":{"title":"Build succeeded"}}})")};
}

class RelayConnectionIntegration : public ::testing::Test {
 protected:
  ~RelayConnectionIntegration() override {
    // Connections are stopped while the pool still runs, because join waits for outstanding work
    // and a live connection would keep it busy. Some tests have stopped theirs already, so stop
    // has to bear a second call.
    for (auto& c : connections) run(c->stop());
    pool.join();
  }

  // Makes a connection without starting it; connected or firstFailure sets it going. With no
  // session given, it gets a fresh default one, which has no extra certificate authorities. The
  // connection is also kept in the fixture so that the destructor can stop it.
  std::shared_ptr<RelayConnection> connect(const std::string& url, tw::RelayIdentity identity = {},
                                           std::shared_ptr<tw::WebSocketSession> session = nullptr) {
    auto c = RelayConnection::create(pool.get_executor(), url, std::move(identity),
                                     session ? session : tw::makeWebSocketSession(), timings);
    connections.push_back(c);
    return c;
  }

  template <class T>
  T run(tw::Task<T> task, std::chrono::milliseconds limit = larktest::kWaitLimit) {
    return larktest::runAsync(io, std::move(task), limit);
  }

  std::optional<RelayConnection::Event> nextEvent(const std::shared_ptr<RelayConnection>& c,
                                                  std::chrono::milliseconds limit = larktest::kWaitLimit) {
    // The outer limit is 2 s longer, so the inner wait runs out first and a missing event comes
    // back as an empty optional.
    return run(larktest::nextWithin(c->events(), limit), limit + 2s);
  }

  // The next event of type E, skipping others.
  template <class E>
  std::optional<E> next(const std::shared_ptr<RelayConnection>& c,
                        std::chrono::milliseconds limit = larktest::kWaitLimit) {
    // One deadline covers the whole search. If skipped events use up 1 s of a 3 s limit, the next
    // wait gets the remaining 2 s and does not start afresh.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = nextEvent(
          c, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!e) break;
      if (auto v = std::get_if<E>(&*e)) return *v;
    }
    return std::nullopt;
  }

  // Collects states up to and including the wanted one, which is then the last element. If it does
  // not arrive, the test is marked as failed but goes on, and the caller gets whatever was seen.
  // Messages and presences that come in between are dropped.
  std::vector<State> statesUntil(const std::shared_ptr<RelayConnection>& c,
                                 const std::function<bool(const State&)>& wanted,
                                 std::chrono::milliseconds limit = larktest::kWaitLimit) {
    std::vector<State> seen;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = next<State>(
          c, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!s) break;
      seen.push_back(*s);
      if (wanted(*s)) return seen;
    }
    ADD_FAILURE() << "the wanted state did not arrive";
    return seen;
  }

  State firstFailure(const std::shared_ptr<RelayConnection>& c) {
    run(c->start());
    auto states = statesUntil(c, [](const State& s) { return s.kind() == State::Case::failed; });
    // After a time-out the last state seen need not be a failure, and with none seen a default
    // State is returned; the caller's comparison then shows the mismatch.
    return states.empty() ? State() : states.back();
  }

  void connected(const std::shared_ptr<RelayConnection>& c) {
    // No start call comes before this in the tests that use it, so waitUntilConnected has to begin
    // connecting itself.
    run(c->waitUntilConnected(3s));
    // Takes the connected state out of the event stream as well. Left there, it would satisfy a
    // later wait for a reconnect before the connection had even dropped.
    statesUntil(c, [](const State& s) { return s.isConnected(); });
  }

  // Declared before connections: members are destroyed in reverse order, so the fixture lets go of
  // its connections before the pool goes.
  asio::thread_pool pool{3};
  asio::io_context io;
  tw::RelayConnectionTimings timings{.loginTimeout = 500ms,
                                     .firstRetryWait = 50ms,
                                     .longestRetryWait = 400ms,
                                     .keepAliveInterval = 10s,
                                     .pingTimeout = 5s,
                                     .pushTimeout = 2s};
  std::vector<std::shared_ptr<RelayConnection>> connections;
  larktest::TempDir dir;
};

}  // namespace

TEST_F(RelayConnectionIntegration, PresenceAndForwardingBothWaysThenUndeliverableOnceOffline) {
  relay::RelayProcess relay;
  tw::RelayIdentity aliceId, bobId;
  auto alice = connect(relay.url(), aliceId);
  auto bob = connect(relay.url(), bobId);
  connected(alice);
  // Watching reports the present state at once, so Alice first hears that Bob is offline and gets
  // a second event when he logs in.
  run(alice->watch({bobId.id()}));
  auto before = next<RelayConnection::Presence>(alice);
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, (RelayConnection::Presence{bobId.id(), false}));

  connected(bob);
  auto online = next<RelayConnection::Presence>(alice);
  ASSERT_TRUE(online);
  EXPECT_EQ(*online, (RelayConnection::Presence{bobId.id(), true}));

  run(alice->send(bobId.id(), "a1", tw::toBytes("hello bob")));
  auto atBob = next<RelayConnection::Message>(bob);
  ASSERT_TRUE(atBob);
  EXPECT_EQ(*atBob, (RelayConnection::Message{aliceId.id(), tw::toBytes("hello bob")}));
  // Bytes 0 and 255 show that data is carried as binary; 255 cannot occur in valid UTF-8 text.
  run(bob->send(aliceId.id(), "b1", tw::Bytes{0, 1, 2, 255}));
  auto atAlice = next<RelayConnection::Message>(alice);
  ASSERT_TRUE(atAlice);
  EXPECT_EQ(*atAlice, (RelayConnection::Message{bobId.id(), tw::Bytes{0, 1, 2, 255}}));

  run(bob->stop());
  // Waiting for this event proves that the relay has noticed Bob's departure. Sending earlier
  // could race with it, and the message might not be reported as undeliverable.
  auto offline = next<RelayConnection::Presence>(alice);
  ASSERT_TRUE(offline);
  EXPECT_EQ(*offline, (RelayConnection::Presence{bobId.id(), false}));
  run(alice->send(bobId.id(), "a2", tw::toBytes("anyone?")));
  auto undeliverable = next<RelayConnection::Undeliverable>(alice);
  ASSERT_TRUE(undeliverable);
  EXPECT_EQ(*undeliverable, (RelayConnection::Undeliverable{"a2", bobId.id()}));
}

TEST_F(RelayConnectionIntegration, PushesAreRecordedAndAnswered) {
  auto log = dir / "pushes.jsonl";
  relay::RelayProcess relay({"--push-log", log.string()});
  auto c = connect(relay.url());
  // Not connected yet, so the push fails locally: status 0 marks a result that did not come from
  // the relay's answer.
  EXPECT_EQ(run(c->push({.token = "t", .payload = tw::toBytes("{}")})), (tw::RelayPushResult{0, "NotConnected"}));
  connected(c);
  tw::RelayPush push{.token = "activity-token",
                     .kind = tw::RelayPush::Kind::liveactivity,
                     .priority = 5,
                     .payload = tw::toBytes(R"({"aps":{"event":"update","content-state":{"phase":"building"}}})"),
                     .collapseID = "build-7",
                     .expiration = tw::Date(std::chrono::seconds(1'800'000'000) + 900ms)};
  EXPECT_EQ(run(c->push(push)), (tw::RelayPushResult{200, std::nullopt}));
  EXPECT_EQ(run(c->push(alertPushPayload())), (tw::RelayPushResult{200, std::nullopt}));
  // Valid JSON, but an array and not an object, so it is refused.
  EXPECT_EQ(run(c->push({.token = "t", .payload = tw::toBytes("[1]")})), (tw::RelayPushResult{0, "InvalidPayload"}));

  // The log is read straight after the answers, which relies on the relay writing each line before
  // it answers.
  auto lines = larktest::readText(log);
  auto first = Json::parse(lines.substr(0, lines.find('\n')));
  EXPECT_TRUE(tw::Uuid::parse(first["ref"].get<std::string>()));
  EXPECT_EQ(first["token"], "activity-token");
  EXPECT_EQ(first["kind"], "liveactivity");
  EXPECT_EQ(first["priority"], 5);
  EXPECT_EQ(first["payload"], Json::parse(tw::toString(push.payload)));
  EXPECT_EQ(first["collapseID"], "build-7");
  // The push expires at 1'800'000'000.9 s; the fraction is cut off, not rounded up.
  EXPECT_EQ(first["expiration"], 1'800'000'000);
  EXPECT_EQ(first["from"], c->identity().id());
  // Two lines for the two accepted pushes. The one sent before the login and the one with the
  // invalid payload leave none.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
}

TEST_F(RelayConnectionIntegration, RelayStatusesTimeoutsAndDisconnects) {
  {
    relay::RelayProcess relay({"--push-status", "410", "--push-reason", "Unregistered"});
    auto c = connect(relay.url());
    connected(c);
    auto result = run(c->push(alertPushPayload()));
    EXPECT_FALSE(result.isSuccess());
    EXPECT_EQ(result, (tw::RelayPushResult{410, "Unregistered"}));
  }
  // Short enough to see the time-out quickly, since this relay does not answer pushes.
  timings.pushTimeout = 200ms;
  relay::RelayProcess silent({"--ignore-pushes"});
  auto c = connect(silent.url());
  connected(c);
  EXPECT_EQ(run(c->push(alertPushPayload())), (tw::RelayPushResult{0, "Timeout"}));

  // Now far longer than the test needs, so that the push ends through the lost connection and not
  // through its own time-out. The 2 s bound below tells the two apart.
  timings.pushTimeout = 5s;
  auto d = connect(silent.url());
  connected(d);
  // Starts a push beside itself, kills the relay while the answer is outstanding, and returns what
  // the push ended with. The completion handler writes to a local variable by reference, so the
  // coroutine must not return before the handler has run; the polling loop sees to that.
  auto pending = [](std::shared_ptr<RelayConnection> conn, relay::RelayProcess* r) -> tw::Task<tw::RelayPushResult> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<tw::RelayPushResult> result;
    asio::co_spawn(ex, conn->push(alertPushPayload()), [&](std::exception_ptr, tw::RelayPushResult v) { result = v; });
    // Gives the push time to go out, so that it is waiting for an answer when the relay dies.
    co_await tw::sleepFor(100ms);
    r->kill();
    while (!result) co_await tw::sleepFor(2ms);
    co_return *result;
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(pending(d, &silent)), (tw::RelayPushResult{0, "Disconnected"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(RelayConnectionIntegration, ComesBackByItselfAtOnceAfterTheRelayRestarts) {
  relay::RelayProcess relay;
  auto c = connect(relay.url());
  connected(c);
  relay.kill();
  statesUntil(c, [](const State& s) { return s == State::failed("Connection lost"); });
  // A failure with another text comes from a retry made while the relay was down. Waiting for it
  // ensures that the back-off is already under way before the restart.
  statesUntil(c, [](const State& s) { return s.kind() == State::Case::failed && s.text() != "Connection lost"; });
  // The connection keeps its URL, so the relay has to come back on the same port.
  relay.restart();
  auto restarted = std::chrono::steady_clock::now();
  statesUntil(c, [](const State& s) { return s.isConnected(); });
  // The good session reset the back-off: the next attempts come after 50 and 100 ms, not 400.
  EXPECT_LT(std::chrono::steady_clock::now() - restarted, 400ms);
}

TEST_F(RelayConnectionIntegration, ARelayThatStopsAnsweringPingsIsDroppedAndReconnected) {
  timings.keepAliveInterval = 150ms;
  timings.pingTimeout = 100ms;
  relay::RelayProcess relay({"--ignore-pings"});
  auto c = connect(relay.url());
  connected(c);
  auto up = std::chrono::steady_clock::now();
  statesUntil(c, [](const State& s) { return s == State::failed("Connection lost"); });
  auto dropped = std::chrono::steady_clock::now() - up;
  // 150 ms of sleep and 100 ms of waiting for the ping make 250 ms. The bound is 10 ms lower
  // because the clock here starts only after the connected state was read, slightly later than the
  // connection's own timer.
  EXPECT_GE(dropped, 240ms);  // sleep plus ping time-out
  EXPECT_LT(dropped, 1s);
  // The relay still ignores pings, so this session would be dropped in turn; seeing it connect
  // once is enough.
  statesUntil(c, [](const State& s) { return s.isConnected(); });
}

// A relay that stops reading after the login: sends queue up to the socket's bound, the one past
// it fails with its own text, and the connection drops and comes back as after any lost one.
TEST_F(RelayConnectionIntegration, SendsToARelayThatStopsReadingFailPastTheBoundAndTheConnectionComesBack) {
  relay::RelayProcess relay({"--ignore-pings"});
  auto c = connect(relay.url());
  connected(c);
  const tw::Bytes data(64 * 1024, 7);
  std::size_t accepted = 0;
  std::string refusal;
  // The count only keeps the loop finite. 64 KiB become 87,384 characters in base64, so 3000
  // messages would be about 262 MB, far beyond the 4.2 MB bound even with what the system's socket
  // buffers take.
  while (accepted < 3000 && refusal.empty()) {
    try {
      run(c->send(std::string(64, 'a'), "ref-" + std::to_string(accepted), data));
      ++accepted;
    } catch (const tw::WebSocketSendQueueFull& e) {
      refusal = e.what();
    }
  }
  EXPECT_EQ(refusal, "The server stopped taking messages: more than 4.2 MB wait to be sent.");
  EXPECT_LT(accepted, 3000u);
  // The list holds every state on the way to the new connection, so the failure that carries the
  // refusal's text must be among them.
  auto states = statesUntil(c, [](const State& s) { return s.isConnected(); });
  EXPECT_NE(std::find(states.begin(), states.end(), State::failed(refusal)), states.end());
}

TEST_F(RelayConnectionIntegration, LoginFailuresShowTheirTexts) {
  struct Case {
    std::vector<std::string> options;
    std::string expected;
  };
  // The silent relay is given up on after the fixture's loginTimeout of 500 ms.
  const std::vector<Case> cases = {
      {{"--drop-nonce"}, "Unexpected answer from the server: expected challenge"},
      {{"--refuse-logins"}, "Unexpected answer from the server: authentication refused"},
      {{"--silent"}, "The connection timed out. Check the internet connection."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.expected);
    relay::RelayProcess relay(k.options);
    auto c = connect(relay.url());
    EXPECT_EQ(firstFailure(c), State::failed(k.expected));
    // Stopped before the relay goes out of scope, so it does not keep retrying during the next
    // case.
    run(c->stop());
  }
  // Nobody listening: the network stack's own text.
  auto port = [] {
    relay::RelayProcess gone;
    return gone.port();
  }();
  auto c = connect("ws://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(firstFailure(c), State::failed("Connection refused"));
}

TEST_F(RelayConnectionIntegration, TheRelayChecksTheSignatureAndSurvivesMisbehavingClients) {
  relay::RelayProcess relay;
  auto session = tw::makeWebSocketSession();
  // A forged login: a valid key, a signature over something else.
  auto forged = [](std::shared_ptr<tw::WebSocketSession> s, std::string url,
                   tw::Strand strand) -> tw::Task<std::string> {
    auto socket = s->webSocketTask(url, 1 << 20, strand);
    socket->resume();
    // The relay speaks first; its challenge is read before the login is sent, so the next message
    // received is the answer to that login.
    auto challenge = Json::parse((co_await socket->receive()).data);
    tw::RelayIdentity id;
    // Key and signature belong together and are well formed. Only the signed text is wrong, so a
    // relay that merely checked the fields would let this login through.
    Json auth{{"type", "auth"},
              {"publicKey", tw::base64::encode(id.publicKeys().signing)},
              {"signature", tw::base64::encode(id.authSignature("not the nonce"))}};
    socket->send(auth.dump(), nullptr);
    auto answer = (co_await socket->receive()).data;
    socket->cancel(1001);
    co_return answer;
  };
  auto answer = Json::parse(run(forged(session, relay.url(), asio::make_strand(pool.get_executor()))));
  EXPECT_EQ(answer["type"], "error");

  // Garbage, then a frame over 1 MiB: each ends only that client.
  auto garbage = [](std::shared_ptr<tw::WebSocketSession> s, std::string url, tw::Strand strand) -> tw::Task<bool> {
    auto socket = s->webSocketTask(url, 1 << 20, strand);
    socket->resume();
    co_await socket->receive();
    socket->send("this is not json", nullptr);
    auto answer = Json::parse((co_await socket->receive()).data);
    bool closed = false;
    // The error answer comes first and the close after it, so the close shows up as an exception
    // from one more receive.
    try {
      co_await socket->receive();
    } catch (const tw::WebSocketError&) {
      closed = true;
    }
    co_return answer["type"] == "error" && closed;
  };
  EXPECT_TRUE(run(garbage(session, relay.url(), asio::make_strand(pool.get_executor()))));

  tw::RelayIdentity aliceId, bobId;
  auto alice = connect(relay.url(), aliceId);
  auto bob = connect(relay.url(), bobId);
  connected(alice);
  connected(bob);
  // 900 KiB are 921,600 bytes, or 1,228,800 characters in base64, above the limit of 1,048,576.
  // The send itself succeeds, and the loss arrives later as a state.
  run(alice->send(bobId.id(), "big", tw::Bytes(900 * 1024, 7)));  // over 1 MiB as base64
  statesUntil(alice, [](const State& s) { return s == State::failed("Connection lost"); });
  // Alice must be logged in again before the next send. Bob's connection is left alone throughout.
  statesUntil(alice, [](const State& s) { return s.isConnected(); });
  run(alice->send(bobId.id(), "small", tw::toBytes("still here")));
  // The first message Bob gets is the small one, which also proves that the large one was not
  // forwarded to him.
  auto m = next<RelayConnection::Message>(bob);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, tw::toBytes("still here"));
}

TEST_F(RelayConnectionIntegration, SecureSocketsVerifyTheCertificateAndTheHostName) {
  TestCertificates certificates(dir.path());
  relay::RelayProcess relay({"--cert", certificates.chainFile.string(), "--key", certificates.keyFile.string()});
  ASSERT_EQ(relay.url().substr(0, 6), "wss://");
  // The URL is built by hand to use the host name that the certificate carries.
  auto url = "wss://localhost:" + std::to_string(relay.port());

  auto trusting = tw::makeWebSocketSession({.extraCertificateAuthorities = {certificates.authorityPem}});
  auto good = connect(url, {}, trusting);
  connected(good);
  run(good->stop());

  // The system's trust store alone does not know the test's authority.
  auto strict = connect(url);
  auto failure = firstFailure(strict);
  EXPECT_NE(failure.text().find("certificate verify failed"), std::string::npos) << failure.text();
  run(strict->stop());

  // The certificate names localhost, not 127.0.0.1.
  auto wrongName = connect("wss://127.0.0.1:" + std::to_string(relay.port()), {}, trusting);
  failure = firstFailure(wrongName);
  EXPECT_NE(failure.text().find("certificate verify failed"), std::string::npos) << failure.text();
}

// A client that leaves as a phone leaves (stop, then the process ends) is one plain line in the
// relay's log, over TLS too: no library error text, no source location.
TEST_F(RelayConnectionIntegration, TheRelayLogsANormalDisconnectAsOnePlainLine) {
  TestCertificates certificates(dir.path());
  const auto log = dir.path() / "relay.log";
  relay::RelayProcess relay({"--cert", certificates.chainFile.string(), "--key", certificates.keyFile.string()}, 0,
                            log);
  auto trusting = tw::makeWebSocketSession({.extraCertificateAuthorities = {certificates.authorityPem}});
  tw::RelayIdentity identity;
  auto phone = connect("wss://localhost:" + std::to_string(relay.port()), identity, trusting);
  connected(phone);
  run(phone->stop());
  // The relay's log shows only the first 12 characters of a client's id.
  const std::string line = "relay: client " + identity.id().substr(0, 12) + " closed the connection";
  // The relay is another process and may write the line after stop has returned here, so the log
  // is polled.
  ASSERT_TRUE(larktest::eventually([&] { return larktest::readText(log).find(line) != std::string::npos; }))
      << larktest::readText(log);
  // Ending the relay before the last read brings anything it logs while shutting down into the
  // checks below.
  relay.stop();
  const auto text = larktest::readText(log);
  EXPECT_EQ(text.find("client ended"), std::string::npos) << text;
  // Boost puts an error's category, number and source location in square brackets, so a single
  // bracket gives such a text away. This also means that no ordinary log line in this run may
  // contain one.
  EXPECT_EQ(text.find('['), std::string::npos) << text;
}

// The connection against a scripted socket: login, frames, pushes, keep-alive and the run loop,
// without a network.
#include <gtest/gtest.h>

#include <unordered_set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>

#include "TidewellKit/Relay/RelayConnection.hpp"
#include "TidewellKit/Support/Base64.hpp"
#include "TidewellKit/Support/WithTimeout.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/Waiting.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Json = nlohmann::json;
using tw::RelayConnection;
using State = RelayConnection::State;

using larktest::eventually;
using larktest::TimedOut;

namespace {

// A socket whose peer is the test. Incoming messages are queued by the test; what the connection
// writes is recorded. By default it plays a relay that accepts every login.
class FakeTask : public tw::WebSocketTask {
 public:
  // Sockets are numbered from 1 in the order the session makes them, so number 1 is the socket
  // that FakeSession::task(0) returns.
  explicit FakeTask(int number) : number(number) {}

  void resume() override {
    std::function<void(FakeTask&)> hook;
    {
      std::lock_guard lock(mutex);
      resumed = true;
      hook = onResume;
    }
    // The hook was copied under the lock and runs after its release. The mutex is not recursive,
    // so a hook that called sentFrames() or closedWith() with the lock still held would block
    // itself.
    if (hook) hook(*this);
  }

  // Takes the next item the test queued. Messages and errors share one inbox, so an error thrown
  // here comes exactly after the messages that were delivered before it.
  tw::Task<tw::WebSocketMessage> receive() override {
    bool ignore;
    {
      std::lock_guard lock(mutex);
      ignore = ignoreCallerCancellation;
    }
    std::optional<std::variant<tw::WebSocketMessage, std::exception_ptr>> item;
    if (ignore) {
      // Like a socket whose receive ends only when the socket does.
      auto ex = co_await asio::this_coro::executor;
      // The inner coroutine gets an empty cancellation slot, so cancelling the caller does not
      // reach inbox.next(). The wait then ends only when something is put in the inbox, for
      // example by drop().
      item = co_await asio::co_spawn(ex, inbox.next(),
                                     asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    } else {
      item = co_await inbox.next();
    }
    // An empty item means the inbox stream itself has ended, which is reported as a closed socket
    // and not as a message.
    if (!item) throw tw::WebSocketError("closed");
    if (auto error = std::get_if<std::exception_ptr>(&*item)) std::rethrow_exception(*error);
    co_return std::get<tw::WebSocketMessage>(*item);
  }

  // Records the frame, reports success to the writer and only then lets the hook play the relay's
  // reply. The completion has therefore run before any answer to this frame is in the inbox.
  void send(std::string text, std::function<void(std::exception_ptr)> completion) override {
    std::function<void(FakeTask&, const Json&)> hook;
    {
      std::lock_guard lock(mutex);
      sent.push_back(text);
      hook = onSend;
    }
    if (completion) completion(nullptr);
    if (hook) hook(*this, Json::parse(text));
  }

  void sendPing(std::function<void(std::exception_ptr)> handler) override {
    bool answer;
    {
      std::lock_guard lock(mutex);
      ++pings;
      answer = answerPings;
      // An unanswered ping keeps its handler here instead of calling it, so the connection hears
      // neither success nor failure and has to rely on its own ping time-out.
      if (!answer) pendingPongs.push_back(handler);
    }
    if (answer) handler(nullptr);
  }

  // Notes the close code for closedWith() and, by default, makes the waiting receive() throw. With
  // failOnCancel off the code is still recorded, but the receive goes on waiting.
  void cancel(std::uint16_t code) override {
    bool fail;
    {
      std::lock_guard lock(mutex);
      closeCode = code;
      fail = failOnCancel;
    }
    if (fail) inbox.yield(std::make_exception_ptr(tw::WebSocketError("The connection was cancelled.")));
  }

  // Queues the frame without waiting for a reader. Frames delivered before the connection calls
  // receive() stay in the inbox in order.
  void deliver(const Json& frame) { inbox.yield(tw::WebSocketMessage{tw::WebSocketMessage::Kind::text, frame.dump()}); }
  // Passes the text on as it is, so a test can send malformed JSON, a JSON value that is not an
  // object, or another message kind.
  void deliverText(std::string text, tw::WebSocketMessage::Kind kind = tw::WebSocketMessage::Kind::text) {
    inbox.yield(tw::WebSocketMessage{kind, std::move(text)});
  }
  // Ends the session from the relay's side: the queued error makes receive() throw with this text,
  // which later shows up as the text of the failed state.
  void drop() { inbox.yield(std::make_exception_ptr(tw::WebSocketError("Connection reset by peer"))); }

  // Copies the frames out under the lock, because the connection writes from the pool's threads
  // while the test reads from its own.
  std::vector<Json> sentFrames() {
    std::lock_guard lock(mutex);
    std::vector<Json> out;
    for (const auto& s : sent) out.push_back(Json::parse(s));
    return out;
  }
  std::vector<Json> sentOfType(const std::string& type) {
    std::vector<Json> out;
    for (auto& f : sentFrames())
      if (f.value("type", "") == type) out.push_back(f);
    return out;
  }
  // Empty until cancel() has been called, so a test can tell an open socket from one the
  // connection has closed.
  std::optional<std::uint16_t> closedWith() {
    std::lock_guard lock(mutex);
    return closeCode;
  }

  const int number;
  std::mutex mutex;
  tw::AsyncStream<std::variant<tw::WebSocketMessage, std::exception_ptr>> inbox;
  std::vector<std::string> sent;
  bool resumed = false;
  std::optional<std::uint16_t> closeCode;
  bool failOnCancel = true;
  // Set together with failOnCancel = false, this keeps a stopped session's receive() pending until
  // the test calls drop(). Either one alone would still let stop() end the receive.
  bool ignoreCallerCancellation = false;
  bool answerPings = true;
  int pings = 0;
  std::vector<std::function<void(std::exception_ptr)>> pendingPongs;
  std::function<void(FakeTask&)> onResume;
  std::function<void(FakeTask&, const Json&)> onSend;
};

class FakeSession : public tw::WebSocketSession {
 public:
  // How each new socket behaves; the default is a relay that logs everybody in.
  std::function<void(FakeTask&)> configure = [](FakeTask& t) {
    // The challenge is queued as soon as the socket is resumed, and the auth frame is answered at
    // once, so a default login needs no step from the test.
    t.onResume = [](FakeTask& task) { task.deliver({{"type", "challenge"}, {"nonce", "nonce-1"}}); };
    t.onSend = [](FakeTask& task, const Json& frame) {
      if (frame.value("type", "") == "auth") task.deliver({{"type", "authOK"}});
    };
  };

  std::shared_ptr<tw::WebSocketTask> webSocketTask(const std::string& url, std::size_t maximumMessageSize,
                                                   tw::Strand) override {
    std::shared_ptr<FakeTask> task;
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(maximumMessageSize, 1'048'576u);
      lastUrl = url;
      task = std::make_shared<FakeTask>(static_cast<int>(tasks.size()) + 1);
      // Runs before the connection gets the socket, so the hooks are in place when resume() is
      // called. The session's mutex is held here, so configure must not call task() or count() on
      // the same session.
      if (configure) configure(*task);
      tasks.push_back(task);
      // The creation times let the back-off test measure the wait between one attempt and the
      // next.
      created.push_back(std::chrono::steady_clock::now());
    }
    return task;
  }

  std::shared_ptr<FakeTask> task(std::size_t index) {
    std::lock_guard lock(mutex);
    // Gives null for a socket that has not been made yet, so the index is checked under the same
    // lock that guards the list.
    return index < tasks.size() ? tasks[index] : nullptr;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return tasks.size();
  }

  std::mutex mutex;
  std::string lastUrl;
  std::vector<std::shared_ptr<FakeTask>> tasks;
  std::vector<std::chrono::steady_clock::time_point> created;
};

class RelayConnectionTest : public ::testing::Test {
 protected:
  ~RelayConnectionTest() override {
    // The loop must be stopped before the join, because pool.join() waits for outstanding work and
    // a running loop would keep making more. Tests that never called make() have no connection to
    // stop.
    if (connection) run(connection->stop());
    pool.join();
  }

  void make() {
    // Uses the session and timings as they are now, so a test changes timings before make(). Hooks
    // in session->configure may still be changed later, since the connection holds the same
    // session object and each new socket reads them afresh.
    connection = RelayConnection::create(pool.get_executor(), "ws://relay.test/socket", identity, session, timings);
  }

  template <class T>
  T run(tw::Task<T> task, std::chrono::milliseconds limit = larktest::kWaitLimit) {
    return larktest::runAsync(io, std::move(task), limit);
  }

  // The next event, or nothing within `limit`.
  std::optional<RelayConnection::Event> nextEvent(std::chrono::milliseconds limit = larktest::kWaitLimit) {
    // The outer limit is two seconds longer than the inner one, so a quiet stream ends as an empty
    // result here and does not run into the limit of run().
    return run(larktest::nextWithin(connection->events(), limit), limit + 2s);
  }

  // Reads events until a state satisfying `wanted` arrives; returns every state seen on the way.
  std::vector<State> statesUntil(const std::function<bool(const State&)>& wanted,
                                 std::chrono::milliseconds limit = larktest::kWaitLimit) {
    std::vector<State> seen;
    // One deadline covers the whole search: each read gets only the time that is left, so a stream
    // of unwanted events cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e =
          nextEvent(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!e) break;
      // Events that are not states are taken off the stream and dropped here. A test that also
      // wants messages or presence must read them with nextEvent() before or after this call.
      if (auto s = std::get_if<State>(&*e)) {
        seen.push_back(*s);
        if (wanted(*s)) return seen;
      }
    }
    // Marks the test as failed but lets it go on, and the states seen so far are returned to the
    // caller.
    ADD_FAILURE() << "the wanted state did not arrive";
    return seen;
  }
  std::vector<State> statesUntil(const State& wanted, std::chrono::milliseconds limit = larktest::kWaitLimit) {
    return statesUntil([wanted](const State& s) { return s == wanted; }, limit);
  }

  // Logs in and then reads the events up to connected, so the login's own states are off the
  // stream and the next event a test sees comes from its own actions.
  void connect() {
    make();
    run(connection->waitUntilConnected(2s));
    statesUntil(State::connected());
  }

  // The connection runs on these two threads, while the test's own coroutines are driven on io
  // through run(). Anything both sides touch in the fakes therefore needs their mutexes.
  asio::thread_pool pool{2};
  asio::io_context io;
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  tw::RelayIdentity identity;
  // The short retry waits keep reconnecting tests quick. The ten-second keep-alive interval keeps
  // automatic pings out of the tests that do not shorten it, so those can count pings exactly.
  tw::RelayConnectionTimings timings{.loginTimeout = 300ms,
                                     .firstRetryWait = 20ms,
                                     .longestRetryWait = 100ms,
                                     .keepAliveInterval = 10s,
                                     .pingTimeout = 10s,
                                     .pushTimeout = 2s};
  std::shared_ptr<RelayConnection> connection;
};

// Starts a task at once (co_spawn with use_awaitable would wait until awaited) and keeps its outcome.
template <class T>
struct Started {
  std::optional<T> value;
  std::exception_ptr error;
  // A plain flag without a lock: the completion handler and finished() have to run on the same
  // single-threaded executor. It is set last, after the value or the error is in place.
  bool done = false;
};
template <class T>
std::shared_ptr<Started<T>> startNow(tw::Executor ex, tw::Task<T> task) {
  auto r = std::make_shared<Started<T>>();
  asio::co_spawn(ex, std::move(task), [r](std::exception_ptr e, T v) {
    r->error = e;
    // After an exception v is only a default-constructed value, so it is stored only when there is
    // no error.
    if (!e) r->value = std::move(v);
    r->done = true;
  });
  return r;
}
// A void task has no value to keep, and std::optional<void> cannot exist, so success is stored as
// true. As a non-template this overload is preferred for Task<void>, and finished() works on its
// result unchanged.
std::shared_ptr<Started<bool>> startNow(tw::Executor ex, tw::Task<void> task) {
  auto r = std::make_shared<Started<bool>>();
  asio::co_spawn(ex, std::move(task), [r](std::exception_ptr e) {
    r->error = e;
    r->value = !e;
    r->done = true;
  });
  return r;
}
// Polls every millisecond until the task is done, then hands on its value or rethrows its
// exception, as awaiting the task directly would.
template <class T>
tw::Task<T> finished(std::shared_ptr<Started<T>> started) {
  while (!started->done) co_await tw::sleepFor(1ms);
  if (started->error) std::rethrow_exception(started->error);
  co_return *started->value;
}

tw::RelayPush alertPush(std::string payload = R"({"aps":{"alert":"done"}})") {
  return tw::RelayPush{
      .token = "device-token", .kind = tw::RelayPush::Kind::alert, .priority = 10, .payload = tw::toBytes(payload)};
}

}  // namespace

// ---- login ----

TEST_F(RelayConnectionTest, LogsInBySigningTheChallengeAndSendsNoWatchWhenNothingIsWatched) {
  connect();
  EXPECT_EQ(session->lastUrl, "ws://relay.test/socket");
  auto task = session->task(0);
  auto auth = task->sentOfType("auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(tw::base64::decode(auth[0]["publicKey"].get<std::string>()), identity.publicKeys().signing);
  // Signs the same nonce a second time and compares the bytes, which works only while signing the
  // same input gives the same signature.
  EXPECT_EQ(tw::base64::decode(auth[0]["signature"].get<std::string>()), identity.authSignature("nonce-1"));
  EXPECT_TRUE(task->sentOfType("watch").empty());
  EXPECT_EQ(run(connection->state()), State::connected());
}

TEST_F(RelayConnectionTest, LoginFailuresBecomeTheFailedStateText) {
  struct Case {
    const char* name;
    std::function<void(FakeTask&)> configure;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"challenge without nonce",
       [](FakeTask& t) { t.onResume = [](FakeTask& task) {
                           task.deliver({{"type", "challenge"}});
                         }; },
       "Unexpected answer from the server: expected challenge"},
      {"error frame in answer to auth",
       [](FakeTask& t) {
         t.onResume = [](FakeTask& task) { task.deliver({{"type", "challenge"}, {"nonce", "n"}}); };
         // Answers whatever is sent, here the auth frame, with an error. The expected text shows
         // that the relay's own message "x" does not reach the failed state.
         t.onSend = [](FakeTask& task, const Json&) { task.deliver({{"type", "error"}, {"message", "x"}}); };
       },
       "Unexpected answer from the server: authentication refused"},
      {"silent relay", [](FakeTask&) {}, "The connection timed out. Check the internet connection."},
      {"challenge as an array", [](FakeTask& t) { t.onResume = [](FakeTask& task) { task.deliverText("[]"); }; },
       "Unexpected answer from the server: frame is not an object"},
      {"challenge in a frame that is neither text nor binary",
       [](FakeTask& t) {
         t.onResume = [](FakeTask& task) {
           task.deliverText(R"({"type":"challenge","nonce":"n"})", tw::WebSocketMessage::Kind::other);
         };
       },
       "Unexpected answer from the server: unknown frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own session and connection, so task(0) is that case's first socket even
    // if the loop has already retried after its 20 ms wait.
    session = std::make_shared<FakeSession>();
    session->configure = c.configure;
    larktest::LogCapture log;
    make();
    run(connection->start());
    auto states = statesUntil([](const State& s) { return s.kind() == State::Case::failed; });
    EXPECT_EQ(states.front(), State::connecting());
    EXPECT_EQ(states.back(), State::failed(c.expected));
    // A login that never succeeded never reports a lost connection.
    for (const auto& s : states) EXPECT_NE(s, State::failed("Connection lost"));
    EXPECT_TRUE(log.contains("Relay connection: " + c.expected));
    EXPECT_EQ(session->task(0)->closedWith(), 1001);
    run(connection->stop());
    connection.reset();
  }
}

TEST_F(RelayConnectionTest, WatchedIdsGoOutAfterLoginBeforeAnyFrameIsHandled) {
  make();
  // Called before the loop runs, so the ids have to be remembered until a login succeeds.
  run(connection->watch({"a", "b", "c"}));  // not connected: kept, nothing raised
  session->configure = [](FakeTask& t) {
    t.onResume = [](FakeTask& task) { task.deliver({{"type", "challenge"}, {"nonce", "n"}}); };
    t.onSend = [](FakeTask& task, const Json& frame) {
      if (frame["type"] == "auth") {
        task.deliver({{"type", "authOK"}});
        // Queued right behind authOK, so the presence frame is already waiting when the login
        // completes. Once its event has been read, exactly two frames must have been sent: auth,
        // then watch.
        task.deliver({{"type", "presence"}, {"id", "a"}, {"online", true}});
      }
    };
  };
  run(connection->start());
  statesUntil(State::connected());
  auto e = nextEvent();
  ASSERT_TRUE(e && std::holds_alternative<RelayConnection::Presence>(*e));
  auto frames = session->task(0)->sentFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], (Json{{"type", "watch"}, {"ids", {"a", "b", "c"}}}));
}

// Of sixty ids, peer-0 to peer-49 are sent and the last ten are cut off without an error.
TEST_F(RelayConnectionTest, WatchKeepsTheFirstFiftyInOrder) {
  connect();
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) ids.push_back("peer-" + std::to_string(i));
  run(connection->watch(ids));
  auto task = session->task(0);
  ASSERT_TRUE(eventually([&] { return task->sentOfType("watch").size() == 1; }));
  auto sent = task->sentOfType("watch")[0]["ids"].get<std::vector<std::string>>();
  EXPECT_EQ(sent, std::vector<std::string>(ids.begin(), ids.begin() + 50));
}

TEST_F(RelayConnectionTest, WaitUntilConnectedStartsTheLoopReleasesEveryWaiterAndTimesOut) {
  session->configure = [](FakeTask& t) {
    // There is no onResume hook, so no challenge comes by itself and the login hangs until the
    // test delivers one. That has to happen within the 300 ms login time-out, before the loop
    // gives up on this socket.
    t.onSend = [](FakeTask& task, const Json& frame) {
      if (frame["type"] == "auth") task.deliver({{"type", "authOK"}});
    };
  };
  make();
  // Two callers wait together; one authOK releases both.
  auto both = [](std::shared_ptr<RelayConnection> c, std::shared_ptr<FakeSession> s) -> tw::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = startNow(ex, c->waitUntilConnected(2s));
    auto second = startNow(ex, c->waitUntilConnected(2s));
    while (s->count() == 0) co_await tw::sleepFor(1ms);
    // Gives a premature release time to show: both waiters must still be pending here, because the
    // challenge has not been sent.
    co_await tw::sleepFor(20ms);
    EXPECT_FALSE(first->done || second->done);
    s->task(0)->deliver({{"type", "challenge"}, {"nonce", "n"}});
    co_await finished(first);
    co_await finished(second);
  };
  run(both(connection, session));
  run(connection->waitUntilConnected(10ms));  // connected: at once

  // A login that never completes ends the wait with the time-out.
  run(connection->stop());
  session->configure = [](FakeTask&) {};
  auto start = std::chrono::steady_clock::now();
  try {
    // The 100 ms limit is shorter than the 300 ms login time-out, so it is the wait itself that
    // ends first and not the login. The lower bound of 90 ms below leaves room for timer slack.
    run(connection->waitUntilConnected(100ms));
    ADD_FAILURE() << "expected a time-out";
  } catch (const RelayConnection::ConnectionError& e) {
    EXPECT_EQ(e.kind(), RelayConnection::ConnectionError::Case::timedOut);
    EXPECT_STREQ(e.what(), "The connection timed out. Check the internet connection.");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
}

// ---- frames of an established session ----

TEST_F(RelayConnectionTest, SendNeedsAConnectionAndWritesBase64) {
  session->configure = [](FakeTask&) {};  // stays connecting
  make();
  run(connection->start());
  statesUntil(State::connecting());
  try {
    run(connection->send("peer", "r1", {1, 2, 3, 4}));
    ADD_FAILURE() << "expected notConnected";
  } catch (const RelayConnection::ConnectionError& e) {
    EXPECT_EQ(e.kind(), RelayConnection::ConnectionError::Case::notConnected);
    EXPECT_STREQ(e.what(), "Not connected. Check the internet connection.");
  }
  run(connection->stop());

  // Takes the default relay hooks from a temporary session. The connection is the same one, so it
  // makes its second socket, and the frames are looked up at task(1).
  session->configure = FakeSession().configure;
  run(connection->start());
  statesUntil(State::connected());
  run(connection->send("peer", "r1", {1, 2, 3, 4}));
  auto sent = session->task(1)->sentOfType("send");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Json{{"type", "send"}, {"to", "peer"}, {"ref", "r1"}, {"data", "AQIDBA=="}}));
}

TEST_F(RelayConnectionTest, ReceivedFramesBecomeEventsInOrderAndBadOnesAreIgnored) {
  connect();
  larktest::LogCapture log;
  auto task = session->task(0);
  // The first five frames must raise no event: bad base64, presence without "online", an error, an
  // unknown type and a second authOK. Since events keep their order, reading the message first
  // proves that all five were passed over.
  task->deliver({{"type", "message"}, {"from", "p"}, {"data", "not base64!"}});
  task->deliver({{"type", "presence"}, {"id", "p"}});
  task->deliver({{"type", "error"}});
  task->deliver({{"type", "somethingNew"}, {"x", 1}});
  task->deliver({{"type", "authOK"}});
  // A binary message is read as JSON just like a text one. "AQID" is the base64 form of the bytes
  // 1, 2, 3.
  task->deliverText(R"({"type":"message","from":"p","data":"AQID"})", tw::WebSocketMessage::Kind::binary);
  task->deliver({{"type", "presence"}, {"id", "p"}, {"online", true}});
  task->deliver({{"type", "undeliverable"}, {"ref", "r9"}});

  auto e1 = nextEvent();
  ASSERT_TRUE(e1);
  EXPECT_EQ(std::get<RelayConnection::Message>(*e1), (RelayConnection::Message{"p", {1, 2, 3}}));
  auto e2 = nextEvent();
  ASSERT_TRUE(e2);
  EXPECT_EQ(std::get<RelayConnection::Presence>(*e2), (RelayConnection::Presence{"p", true}));
  auto e3 = nextEvent();
  ASSERT_TRUE(e3);
  // The frame carried only a ref, so the second value comes out as an empty string.
  EXPECT_EQ(std::get<RelayConnection::Undeliverable>(*e3), (RelayConnection::Undeliverable{"r9", ""}));
  EXPECT_TRUE(log.contains("Relay error: ?"));
  EXPECT_EQ(run(connection->state()), State::connected());
}

TEST_F(RelayConnectionTest, AMalformedMessageEndsTheSessionAsALostConnection) {
  connect();
  // Valid JSON, but not an object. In an established session this ends the connection, whereas an
  // object with an unknown type is skipped.
  session->task(0)->deliverText("[1,2,3]");
  auto states =
      statesUntil([](const State& s) { return s.kind() == State::Case::failed && s.text() != "Connection lost"; });
  ASSERT_GE(states.size(), 2u);
  // A session that had logged in reports two failures in turn, first that the connection was lost
  // and then the cause. The search above skips the first text so that it ends on the cause.
  EXPECT_EQ(states[0], State::failed("Connection lost"));
  EXPECT_EQ(states.back(), State::failed("Unexpected answer from the server: frame is not an object"));
  // ... and the run loop connects again after its wait.
  statesUntil(State::connected());
  EXPECT_EQ(session->count(), 2u);
}

// ---- pushes ----

TEST_F(RelayConnectionTest, PushesAreAnsweredByTheRelayByErrorsAndByTheirTimer) {
  // Has to be set before connect(), which creates the connection with these timings.
  timings.pushTimeout = 150ms;
  connect();
  auto task = session->task(0);
  // Answer each push as its token says.
  task->onSend = [](FakeTask& t, const Json& frame) {
    if (frame["type"] != "push") return;
    auto token = frame["token"].get<std::string>();
    auto ref = frame["ref"];
    if (token == "ok") t.deliver({{"type", "pushResult"}, {"ref", ref}, {"status", 200}});
    if (token == "gone") t.deliver({{"type", "pushResult"}, {"ref", ref}, {"status", 410}, {"reason", "Unregistered"}});
    if (token == "error") t.deliver({{"type", "error"}, {"ref", ref}, {"message", "bad token"}});
  };
  auto push = [&](std::string token) {
    auto p = alertPush();
    p.token = std::move(token);
    return run(connection->push(p));
  };
  auto ok = push("ok");
  EXPECT_TRUE(ok.isSuccess());
  EXPECT_EQ(ok, (tw::RelayPushResult{200, std::nullopt}));
  EXPECT_EQ(push("gone"), (tw::RelayPushResult{410, "Unregistered"}));
  // An error frame that carries a ref ends that one push with status 0 and the relay's message as
  // the reason. The session goes on, as the later pushes show.
  EXPECT_EQ(push("error"), (tw::RelayPushResult{0, "bad token"}));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(push("silence"), (tw::RelayPushResult{0, "Timeout"}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);

  // A late answer for the timed-out push changes nothing.
  auto late = task->sentOfType("push").back()["ref"];
  task->deliver({{"type", "pushResult"}, {"ref", late}, {"status", 200}});
  EXPECT_EQ(push("ok"), (tw::RelayPushResult{200, std::nullopt}));

  auto frames = task->sentOfType("push");
  // Five pushes were sent: ok, gone, error, silence and ok again. The late answer adds none.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_TRUE(tw::Uuid::parse(frames[0]["ref"].get<std::string>()));
  // Parsing the ref and writing it out again must give the same text, so it is sent in the form
  // that Uuid::string() produces.
  EXPECT_EQ(frames[0]["ref"].get<std::string>(), tw::Uuid::parse(frames[0]["ref"].get<std::string>())->string());
  EXPECT_NE(frames[0]["ref"], frames[1]["ref"]);
  // The payload is compared as a JSON object, so it must be embedded in the frame and not sent as
  // a quoted string.
  EXPECT_EQ(frames[0]["payload"], Json::parse(R"({"aps":{"alert":"done"}})"));
}

TEST_F(RelayConnectionTest, PushesThatCannotBeSentNeverWait) {
  session->configure = [](FakeTask&) {};
  make();
  EXPECT_EQ(run(connection->push(alertPush())), (tw::RelayPushResult{0, "NotConnected"}));
  run(connection->start());
  statesUntil(State::connecting());
  EXPECT_EQ(run(connection->push(alertPush())), (tw::RelayPushResult{0, "NotConnected"}));
  // "[1,2]" and "42" parse but are not objects, while the empty text and "not json" do not parse.
  // The relay is not connected here, yet the answer is InvalidPayload, so the payload is checked
  // before the connection.
  for (const char* payload : {"[1,2]", "", "not json", "42"})
    EXPECT_EQ(run(connection->push(alertPush(payload))), (tw::RelayPushResult{0, "InvalidPayload"})) << payload;
  EXPECT_TRUE(session->task(0)->sentOfType("push").empty());
}

TEST_F(RelayConnectionTest, ADroppedSessionAnswersEveryWaitingPushDisconnected) {
  connect();
  auto task = session->task(0);
  auto twoPushes = [](std::shared_ptr<RelayConnection> c,
                      std::shared_ptr<FakeTask> t) -> tw::Task<std::vector<tw::RelayPushResult>> {
    auto ex = co_await asio::this_coro::executor;
    auto a = startNow(ex, c->push(alertPush()));
    auto b = startNow(ex, c->push(alertPush()));
    while (t->sentOfType("push").size() < 2) co_await tw::sleepFor(2ms);
    // Dropped only after both pushes are on the wire, so both are waiting for an answer. The push
    // time-out of 2 s is far off, so "Disconnected" comes from the teardown and not from a timer.
    t->drop();
    std::vector<tw::RelayPushResult> out;
    out.push_back(co_await finished(a));
    out.push_back(co_await finished(b));
    co_return out;
  };
  auto results = run(twoPushes(connection, task));
  EXPECT_EQ(results, (std::vector<tw::RelayPushResult>(2, {0, "Disconnected"})));
  auto states =
      statesUntil([](const State& s) { return s.kind() == State::Case::failed && s.text() != "Connection lost"; });
  EXPECT_EQ(states.front(), State::failed("Connection lost"));
  EXPECT_EQ(states.back(), State::failed("Connection reset by peer"));
}

// ---- life cycle ----

TEST_F(RelayConnectionTest, StartTwiceRunsOneLoopAndStopShowsIdleOnce) {
  make();
  run(connection->stop());  // idle already: no event
  EXPECT_FALSE(nextEvent(50ms));
  run(connection->start());
  // The second start must find the loop running and do nothing. A second loop would open another
  // socket, and the count would be 2.
  run(connection->start());
  statesUntil(State::connected());
  EXPECT_EQ(session->count(), 1u);
  run(connection->stop());
  auto e = nextEvent();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<State>(*e), State::idle());
  // Waits 100 ms, longer than the first retry wait of 20 ms, so a reconnection after stop() would
  // have time to show.
  EXPECT_FALSE(nextEvent(100ms));  // no "Connection lost", no reconnection
  EXPECT_EQ(session->count(), 1u);
  EXPECT_EQ(session->task(0)->closedWith(), 1001);
}

TEST_F(RelayConnectionTest, AnOldSessionsEndDoesNotTouchTheNewerSession) {
  // The first socket ends only later, when the test says so, like a socket whose cancellation
  // takes a while to reach the session.
  session->configure = [base = session->configure](FakeTask& t) {
    base(t);
    if (t.number == 1) {
      t.failOnCancel = false;
      t.ignoreCallerCancellation = true;
    }
  };
  connect();
  auto old = session->task(0);
  run(connection->stop());
  run(connection->start());
  statesUntil(State::connected());
  auto fresh = session->task(1);
  ASSERT_TRUE(fresh);

  auto pushThenEndOld = [](std::shared_ptr<RelayConnection> c, std::shared_ptr<FakeTask> oldTask,
                           std::shared_ptr<FakeTask> newTask) -> tw::Task<tw::RelayPushResult> {
    auto ex = co_await asio::this_coro::executor;
    // The push is pending on the new socket while the old session ends. If the old teardown
    // cleared state that now belongs to the new session, this push would be answered
    // "Disconnected" and not 200.
    auto pending = startNow(ex, c->push(alertPush()));
    while (newTask->sentOfType("push").empty()) co_await tw::sleepFor(2ms);
    oldTask->drop();  // the old session's teardown runs now
    // Gives the old session time to finish before the answer is sent, so a wrong teardown would
    // hit the push first.
    co_await tw::sleepFor(50ms);
    auto ref = newTask->sentOfType("push")[0]["ref"];
    newTask->deliver({{"type", "pushResult"}, {"ref", ref}, {"status", 200}});
    co_return co_await finished(pending);
  };
  EXPECT_EQ(run(pushThenEndOld(connection, old, fresh)), (tw::RelayPushResult{200, std::nullopt}));
  EXPECT_EQ(run(connection->state()), State::connected());
  EXPECT_FALSE(nextEvent(50ms));
}

TEST_F(RelayConnectionTest, BackOffDoublesToTheLongestWaitAndStartsAgainAfterAGoodSession) {
  timings.firstRetryWait = 40ms;
  timings.longestRetryWait = 160ms;
  // Each socket fails before login, so no good session resets the wait and it grows from one
  // attempt to the next.
  session->configure = [](FakeTask& t) { t.onResume = [](FakeTask& task) { task.drop(); }; };
  larktest::LogCapture log;
  make();
  run(connection->start());
  ASSERT_TRUE(eventually([&] { return session->count() >= 6; }));
  run(connection->stop());
  std::vector<std::chrono::milliseconds> gaps;
  {
    std::lock_guard lock(session->mutex);
    for (std::size_t i = 1; i < 6; ++i)
      gaps.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(session->created[i] - session->created[i - 1]));
  }
  // Starting at 40 ms the wait doubles to 80 and 160 and then stays at the longest wait. Six
  // sockets give these five gaps.
  const std::vector<int> expected = {40, 80, 160, 160, 160};
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    // The 2 ms below covers cutting the times to whole milliseconds, and the 60 ms above covers
    // slow scheduling.
    EXPECT_GE(gaps[i].count(), expected[i] - 2) << "gap " << i;
    EXPECT_LT(gaps[i].count(), expected[i] + 60) << "gap " << i;
  }
  EXPECT_GE(log.count("Relay connection: Connection reset by peer"), 5u);

  // After a session that logged in, the wait starts again from the first.
  session = std::make_shared<FakeSession>();
  int attempt = 0;
  session->configure = [&attempt](FakeTask& t) {
    ++attempt;
    // Three failures bring the wait to 160 ms before the fourth socket logs in. The next gap then
    // shows whether that login has reset it.
    if (attempt == 1 || attempt == 2 || attempt == 3) {
      t.onResume = [](FakeTask& task) { task.drop(); };
    } else if (attempt == 4) {
      FakeSession().configure(t);
    } else {
      t.onResume = [](FakeTask& task) { task.drop(); };
    }
  };
  connection = RelayConnection::create(pool.get_executor(), "ws://relay.test", identity, session, timings);
  run(connection->start());
  statesUntil(State::connected());
  session->task(3)->drop();
  ASSERT_TRUE(eventually([&] { return session->count() >= 5; }));
  std::lock_guard lock(session->mutex);
  auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(session->created[4] - session->created[3]);
  // The gap also contains the good session's short life. The limit of 100 ms lies between a reset
  // wait of 40 ms and a kept one of 160 ms.
  EXPECT_LT(gap.count(), 100);  // not 160: the good session reset the back-off to 40 ms
}

// ---- keep-alive ----

TEST_F(RelayConnectionTest, AnUnansweredPingDropsTheSocketAndTheLoopReconnects) {
  timings.keepAliveInterval = 60ms;
  timings.pingTimeout = 40ms;
  connect();
  auto task = session->task(0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(task->mutex);
    return task->pings >= 2;
  }));
  // Two pings at 60 ms intervals have been answered by now, longer than the 40 ms ping time-out,
  // so the time-out must end with the answer.
  EXPECT_FALSE(task->closedWith());  // answered pings keep it
  {
    std::lock_guard lock(task->mutex);
    task->answerPings = false;
  }
  auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return task->closedWith().has_value(); }));
  // The next ping is at most about 60 ms away and its time-out takes 40 ms, so the close is due
  // after roughly 100 ms. The rest is slack for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 400ms);
  EXPECT_EQ(task->closedWith(), 1001);
  statesUntil(State::failed("Connection lost"));
  // The replacement socket is a new FakeTask with answerPings on again, so it stays up.
  statesUntil(State::connected());
  EXPECT_EQ(session->count(), 2u);
}

TEST_F(RelayConnectionTest, CheckAliveDoesNothingUnlessConnectedAndDropsASilentSocket) {
  larktest::LogCapture log;
  make();
  run(connection->checkAlive(10ms));
  // Unlike waitUntilConnected(), checkAlive() does not start the loop, so no socket has been made.
  EXPECT_EQ(session->count(), 0u);
  run(connection->start());
  statesUntil(State::connected());
  auto task = session->task(0);
  run(connection->checkAlive(50ms));  // answered: nothing happens
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(task->mutex);
    // With the keep-alive interval at 10 s, this single ping can only come from checkAlive(). The
    // check is repeated because the ping may go out after the call returns.
    return task->pings == 1;
  }));
  // Longer than the 50 ms time-out, so a timer left running after the answer would have closed the
  // socket by now.
  std::this_thread::sleep_for(80ms);
  EXPECT_FALSE(task->closedWith());
  EXPECT_FALSE(log.contains("did not answer a ping"));
  {
    std::lock_guard lock(task->mutex);
    task->answerPings = false;
  }
  run(connection->checkAlive(50ms));
  ASSERT_TRUE(eventually([&] { return task->closedWith().has_value(); }));
  EXPECT_TRUE(log.contains("Relay connection did not answer a ping, reconnecting"));
  statesUntil(State::connected());
}

TEST(RelayConnectionState, HashAgreesWithEquality) {
  using State = tw::RelayConnection::State;
  const std::hash<State> hash;
  EXPECT_EQ(hash(State::failed("Connection lost")), hash(State::failed("Connection lost")));
  // Equality alone does not demand different hashes for different states. These two checks catch a
  // hash that leaves out the text or the kind.
  EXPECT_NE(hash(State::failed("Connection lost")), hash(State::failed("Timed out")));
  EXPECT_NE(hash(State::idle()), hash(State::connected()));
  std::unordered_set<State> seen{State::idle(),      State::connecting(), State::connected(),
                                 State::failed("a"), State::failed("a"),  State::failed("b")};
  // Six states go in, and the second failed("a") equals the first, so five remain.
  EXPECT_EQ(seen.size(), 5u);
}

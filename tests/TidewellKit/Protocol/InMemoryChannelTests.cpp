/*
 * Checks an in-memory message channel by itself: what reaches the peer, which events an end yields
 * and how it closes. A test makes one channel or a pair, calls it directly, then reads the event
 * stream on a local io_context and compares the sequence of kinds. Events stay buffered until they
 * are read, so the calls come first and the reading last. Reading stops only at the end of the
 * stream, so the channel has to be closed by then; takeAll does both steps, which is why its lists
 * finish with a closed event.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "TidewellKit/Protocol/InMemoryChannel.hpp"
#include "tests/support/TestSupport.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using larktest::runAsync;
using tw::InMemoryChannel;
using tw::TWChannelEvent;
using Case = TWChannelEvent::Case;

namespace {

tw::Bytes bytes(const std::string& text) { return tw::Bytes(text.begin(), text.end()); }

// Every event until the stream ends.
tw::Task<std::vector<TWChannelEvent>> drain(tw::AsyncStream<TWChannelEvent> events) {
  // next() gives an empty optional at the end of the stream, and that stops the loop. On a channel
  // that is still open the coroutine stays suspended instead.
  std::vector<TWChannelEvent> out;
  while (auto event = co_await events.next()) out.push_back(std::move(*event));
  co_return out;
}

std::vector<Case> kinds(const std::vector<TWChannelEvent>& events) {
  std::vector<Case> out;
  for (const auto& e : events) out.push_back(e.kind());
  return out;
}

// The events buffered so far, without waiting: the channel is cancelled to end the stream, so the
// last element is the closed event that adds.
std::vector<TWChannelEvent> takeAll(asio::io_context& io, InMemoryChannel& channel) {
  // Cancelling has to come first, or drain would wait for an end that never comes. Since a
  // cancelled channel drops later sends, a test calls this once it is done with that end.
  channel.cancel();
  return runAsync(io, drain(channel.events()));
}

}  // namespace

TEST(InMemoryChannel, DeliversEnvelopesToThePeerInOrder) {
  asio::io_context io;
  auto [a, b] = InMemoryChannel::createPair();
  // Neither end is started, so the lists below hold no ready event; sends on a fresh pair go
  // through all the same.
  auto first = a->send(tw::TWMessage::listProjects(), std::nullopt);
  auto reply = b->send(tw::TWMessage::ok(), first);
  auto second = a->send(tw::TWMessage::listBuilds(), std::nullopt);

  auto atB = takeAll(io, *b);
  ASSERT_EQ(kinds(atB), (std::vector{Case::message, Case::message, Case::closed}));
  EXPECT_EQ(atB[0].get<TWChannelEvent::Message>()->envelope.id, first);
  EXPECT_EQ(atB[0].get<TWChannelEvent::Message>()->envelope.message.kind(), tw::TWMessage::Kind::listProjects);
  EXPECT_EQ(atB[1].get<TWChannelEvent::Message>()->envelope.id, second);

  // Cancelling b put nothing into a's stream: the one closed event here comes from a's own cancel.
  auto atA = takeAll(io, *a);
  ASSERT_EQ(kinds(atA), (std::vector{Case::message, Case::closed}));
  const auto& envelope = atA[0].get<TWChannelEvent::Message>()->envelope;
  EXPECT_EQ(envelope.id, reply);
  EXPECT_EQ(envelope.replyTo, first);
  EXPECT_EQ(a->sent().size(), 2u);
}

TEST(InMemoryChannel, SendWithReplyToReturnsAFreshIdCarriedByTheEnvelope) {
  auto [a, b] = InMemoryChannel::createPair();
  std::set<tw::Uuid> ids;
  auto request = tw::Uuid::random();
  for (int i = 0; i < 5; ++i) ids.insert(a->send(tw::TWMessage::ok(), request));
  // A set drops duplicates, so five entries after five sends mean five different ids.
  EXPECT_EQ(ids.size(), 5u);
  auto sent = a->sent();
  ASSERT_EQ(sent.size(), 5u);
  for (const auto& envelope : sent) {
    EXPECT_TRUE(ids.count(envelope.id));
    EXPECT_EQ(envelope.replyTo, request);
  }
}

TEST(InMemoryChannel, StartReportsReadyOnceAndOnlyWhenTheLinkIsUp) {
  asio::io_context io;
  {
    InMemoryChannel up(true);
    up.start();
    // The second start is counted by startCalls() but adds no second ready event.
    up.start();
    EXPECT_EQ(kinds(takeAll(io, up)), (std::vector{Case::ready, Case::closed}));
    EXPECT_EQ(up.startCalls(), 2);
  }
  {
    InMemoryChannel down(false);
    // With the link down, start() alone reports nothing. Readiness may be reported again once a
    // wait has come in between.
    down.start();
    down.reportWaiting("Connecting to the relay");
    down.reportReady();
    down.reportWaiting("Connection lost");
    down.reportReady();
    auto events = takeAll(io, down);
    EXPECT_EQ(kinds(events), (std::vector{Case::waiting, Case::ready, Case::waiting, Case::ready, Case::closed}));
    EXPECT_EQ(events[2].get<TWChannelEvent::Waiting>()->reason, "Connection lost");
  }
  {
    // Readiness before start is kept back until the consumer listens.
    InMemoryChannel later(false);
    later.reportReady();
    later.start();
    EXPECT_EQ(kinds(takeAll(io, later)), (std::vector{Case::ready, Case::closed}));
  }
}

TEST(InMemoryChannel, CancelReportsClosedOnceThenEndsAndDropsLaterSends) {
  asio::io_context io;
  auto [a, b] = InMemoryChannel::createPair();
  a->start();
  a->cancel();
  a->cancel();
  // From here on the channel is closed, so the send, the start and both reports must leave no
  // trace in the stream or in sent().
  a->send(tw::TWMessage::listProjects(), std::nullopt);
  a->start();
  a->reportWaiting("late");
  a->reportNotPaired();
  auto events = runAsync(io, drain(a->events()));
  ASSERT_EQ(kinds(events), (std::vector{Case::ready, Case::closed}));
  // A cancel closes without an error text, unlike close() with a reason.
  EXPECT_EQ(events[1].get<TWChannelEvent::Closed>()->error, std::nullopt);
  EXPECT_TRUE(a->sent().empty());
  EXPECT_EQ(a->cancelCalls(), 2);
  // Nothing reached the peer.
  EXPECT_EQ(kinds(takeAll(io, *b)), (std::vector{Case::closed}));
}

TEST(InMemoryChannel, CloseCarriesTheTransportError) {
  asio::io_context io;
  InMemoryChannel channel;
  channel.close("The connection was lost.");
  // The first close wins: its text is kept and no second closed event follows.
  channel.close("second");
  auto events = runAsync(io, drain(channel.events()));
  ASSERT_EQ(kinds(events), (std::vector{Case::closed}));
  EXPECT_EQ(events[0].get<TWChannelEvent::Closed>()->error, "The connection was lost.");
}

TEST(InMemoryChannel, UndecodableInputBecomesInvalidMessageWithWhatCouldBeRead) {
  asio::io_context io;
  const std::string id = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
  const std::string request = "0A1B2C3D-0000-4000-8000-000000000001";
  InMemoryChannel channel;
  // A payload that does not read, with a readable id and replyTo.
  channel.receive(bytes(R"({"id":")" + id + R"(","replyTo":")" + request + R"(","type":"projects","payload":{}})"));
  // Not even an object.
  channel.receive(bytes("[1,2]"));
  auto events = takeAll(io, channel);
  ASSERT_EQ(kinds(events), (std::vector{Case::invalidMessage, Case::invalidMessage, Case::closed}));
  const auto* withId = events[0].get<TWChannelEvent::InvalidMessage>();
  // Both ids survive although the payload is unreadable, so a receiver can still tell which
  // request the broken reply belonged to.
  EXPECT_EQ(withId->id, tw::Uuid::parse(id));
  EXPECT_EQ(withId->replyTo, tw::Uuid::parse(request));
  // rfind with position 0 can only match at the start, so a result of 0 means that the reason
  // begins with this prefix.
  EXPECT_EQ(withId->reason.rfind("Malformed message: ", 0), 0u) << withId->reason;
  const auto* withoutId = events[1].get<TWChannelEvent::InvalidMessage>();
  EXPECT_EQ(withoutId->id, std::nullopt);
  EXPECT_EQ(withoutId->replyTo, std::nullopt);
}

TEST(InMemoryChannel, SendsThatCannotLeaveAreUndeliverable) {
  asio::io_context io;
  {
    // While the link is down.
    auto [a, b] = InMemoryChannel::createPair();
    // Reporting a wait takes the link down for sends too. The send still returns an id, and the
    // undeliverable event names that id.
    a->reportWaiting("Connection lost");
    auto id = a->send(tw::TWMessage::listProjects(), std::nullopt);
    auto events = takeAll(io, *a);
    ASSERT_EQ(kinds(events), (std::vector{Case::waiting, Case::undeliverable, Case::closed}));
    EXPECT_EQ(events[1].get<TWChannelEvent::Undeliverable>()->id, id);
    EXPECT_EQ(kinds(takeAll(io, *b)), (std::vector{Case::closed}));
  }
  {
    // When the peer is gone.
    auto [a, b] = InMemoryChannel::createPair();
    // Dropping b is enough to lose the peer, which shows that a does not keep it alive.
    b.reset();
    auto id = a->send(tw::TWMessage::listProjects(), std::nullopt);
    auto events = takeAll(io, *a);
    ASSERT_EQ(kinds(events), (std::vector{Case::undeliverable, Case::closed}));
    EXPECT_EQ(events[0].get<TWChannelEvent::Undeliverable>()->id, id);
  }
  {
    // When the envelope cannot be written.
    auto [a, b] = InMemoryChannel::createPair();
    tw::BuildStatusUpdate status;
    // JSON has no way to write NaN, so encoding fails. The caller learns of it from the event, not
    // from send().
    status.progress = std::numeric_limits<double>::quiet_NaN();
    auto id = a->send(tw::TWMessage::buildStatus(status), std::nullopt);
    auto events = takeAll(io, *a);
    ASSERT_EQ(kinds(events), (std::vector{Case::undeliverable, Case::closed}));
    EXPECT_EQ(events[0].get<TWChannelEvent::Undeliverable>()->id, id);
    EXPECT_EQ(kinds(takeAll(io, *b)), (std::vector{Case::closed}));
  }
}

TEST(InMemoryChannel, NotPairedAndUndeliverableLeaveTheChannelOpen) {
  asio::io_context io;
  auto [a, b] = InMemoryChannel::createPair();
  auto lost = tw::Uuid::random();
  // At this level the report is just an event; closing in response is left to the channel's user.
  a->reportNotPaired();
  a->reportUndeliverable(lost);
  a->send(tw::TWMessage::listProjects(), std::nullopt);
  EXPECT_FALSE(a->isClosed());
  EXPECT_EQ(a->sent().size(), 1u);
  auto events = takeAll(io, *a);
  ASSERT_EQ(kinds(events), (std::vector{Case::notPaired, Case::undeliverable, Case::closed}));
  EXPECT_EQ(events[1].get<TWChannelEvent::Undeliverable>()->id, lost);
}

TEST(InMemoryChannel, BothEndsSendingFromManyThreadsLoseNothing) {
  asio::io_context io;
  auto [a, b] = InMemoryChannel::createPair();
  std::vector<std::thread> threads;
  // Two threads for each end with 200 sends apiece put 400 messages into the other end's stream;
  // the closed event from takeAll makes 401.
  for (auto* end : {a.get(), b.get()})
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([end] {
        for (int i = 0; i < 200; ++i) end->send(tw::TWMessage::ok(), std::nullopt);
      });
  // Joined before takeAll, because its cancel would drop sends still under way.
  for (auto& t : threads) t.join();
  EXPECT_EQ(takeAll(io, *a).size(), 401u);
  EXPECT_EQ(takeAll(io, *b).size(), 401u);
}

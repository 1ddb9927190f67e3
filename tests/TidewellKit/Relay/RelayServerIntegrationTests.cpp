// The development relay under abuse: deep frames, clients that never read or never log in, and
// running out of descriptors. Each must cost the relay one client at most, never itself.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "TidewellKit/Relay/RelayIdentity.hpp"
#include "TidewellKit/Support/Base64.hpp"
#include "tests/support/RelayProcess.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/Waiting.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {

// A blocking relay client; every read gives up after `patience`, so a test fails instead of hanging.
class Client {
 public:
  explicit Client(std::uint16_t port, std::chrono::seconds patience = 10s) : ws_(io_), patience_(patience) {
    auto& stream = beast::get_lowest_layer(ws_);
    stream.expires_after(patience_);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", "/");
    ws_.read_message_max(4 << 20);
  }

  // The next frame, or nothing once the relay has closed the connection (or `patience` ran out).
  std::optional<Json> read() {
    beast::get_lowest_layer(ws_).expires_after(patience_);
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      lastError = ec;
      return std::nullopt;
    }
    return Json::parse(beast::buffers_to_string(buffer.data()));
  }
  void write(const std::string& text) {
    beast::get_lowest_layer(ws_).expires_after(patience_);
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  void login(const tw::RelayIdentity& identity) {
    auto challenge = read();
    ASSERT_TRUE(challenge);
    auto nonce = (*challenge)["nonce"].get<std::string>();
    write(Json{{"type", "auth"},
               {"publicKey", tw::base64::encode(identity.publicKeys().signing)},
               {"signature", tw::base64::encode(identity.authSignature(nonce))}}
              .dump());
    auto ok = read();
    ASSERT_TRUE(ok);
    ASSERT_EQ((*ok)["type"], "authOK");
  }

  // Leaves with the closing handshake, or by closing the socket alone.
  void close() { ws_.close(websocket::close_code::normal); }
  void drop() { beast::get_lowest_layer(ws_).socket().close(); }

  boost::system::error_code lastError;

 private:
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  std::chrono::seconds patience_;
};

std::size_t openDescriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

// User and system time the process has used, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

}  // namespace

TEST(RelayServerIntegration, AFrameNestedTooDeeplyIsRefusedAndTheRelayLivesOn) {
  relay::RelayProcess relay;
  tw::RelayIdentity identity;
  Client client(relay.port());
  client.login(identity);
  // A push whose payload nests 200,000 levels: 400 KB, under the frame limit.
  std::string payload;
  for (int i = 0; i < 200'000; ++i) payload += "[";
  payload += std::string(200'000, ']');
  client.write(R"({"type":"push","ref":"r","token":"t","kind":"alert","priority":10,"payload":)" + payload + "}");
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["message"], "malformed frame");

  Client another(relay.port());
  EXPECT_TRUE(another.read());  // the challenge: the relay still runs
}

TEST(RelayServerIntegration, AClientThatNeverReadsIsClosedOnceTooFarBehind) {
  relay::RelayProcess relay({"--max-queued-bytes", "262144"});
  tw::RelayIdentity aliceID, bobID;
  Client alice(relay.port());
  alice.login(aliceID);  // and never reads again
  Client bob(relay.port());
  bob.login(bobID);

  const std::string data = tw::base64::encode(tw::Bytes(48 * 1024, 1));
  bool dropped = false;
  // Far more than the socket buffers between the relay and Alice take: once they are full the
  // relay's queue for her grows, and past the bound she is closed and Bob's sends come back.
  for (int i = 0; i < 2000 && !dropped; ++i) {
    bob.write(Json{{"type", "send"}, {"to", aliceID.id()}, {"ref", std::to_string(i)}, {"data", data}}.dump());
    if (i % 50 == 49) {
      bob.write(Json{{"type", "watch"}, {"ids", {aliceID.id()}}}.dump());
      for (;;) {
        auto frame = bob.read();
        ASSERT_TRUE(frame) << bob.lastError.message();
        if ((*frame)["type"] == "undeliverable") dropped = true;
        if ((*frame)["type"] == "presence") {
          dropped = dropped || (*frame)["online"] == false;
          break;
        }
      }
    }
  }
  EXPECT_TRUE(dropped);
}

TEST(RelayServerIntegration, AnUpgradedSocketThatNeverLogsInIsClosedAfterTheDeadline) {
  relay::RelayProcess relay({"--login-deadline-ms", "200"});
  Client idle(relay.port());
  auto challenge = idle.read();
  ASSERT_TRUE(challenge);
  EXPECT_EQ((*challenge)["type"], "challenge");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(idle.read());  // closed by the relay, long before this client's own patience ends
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RelayServerIntegration, FailingAcceptsBackOffAndTheRelayAcceptsAgainAfterwards) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own to check memory (it reports a false
  // "invalid vptr" when it has none), so a relay out of descriptors cannot run under it.
  GTEST_SKIP() << "runs in the builds without sanitizers";
#endif
  relay::RelayProcess relay;
  // No descriptor left for the next accept.
  rlimit original{};
  ASSERT_EQ(::prlimit(relay.pid(), RLIMIT_NOFILE, nullptr, &original), 0);
  const rlimit tight{openDescriptors(relay.pid()), original.rlim_max};
  ASSERT_EQ(::prlimit(relay.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::unique_ptr<tcp::socket>> waiting;
  for (int i = 0; i < 3; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>());
    waiting.push_back(std::make_unique<tcp::socket>(*contexts.back()));
    waiting.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port()));
  }
  const long before = cpuTicks(relay.pid());
  std::this_thread::sleep_for(1s);
  const long used = cpuTicks(relay.pid()) - before;
  // A relay that retries at once spins at a full core (about 100 ticks a second).
  EXPECT_LT(used, 20) << "clock ticks used while accepts kept failing";

  ASSERT_EQ(::prlimit(relay.pid(), RLIMIT_NOFILE, &original, nullptr), 0);
  waiting.clear();
  Client client(relay.port());
  auto challenge = client.read();
  ASSERT_TRUE(challenge);
  EXPECT_EQ((*challenge)["type"], "challenge");
}

// How a client left decides the relay's log line: a normal close is one plain line; anything else
// keeps the error with its source location, for finding it.
TEST(RelayServerIntegration, ANormalCloseIsOnePlainLineARealErrorKeepsItsLocation) {
  larktest::TempDir dir;
  const auto log = dir.path() / "relay.log";
  relay::RelayProcess relay({}, 0, log);
  auto lineCount = [&] {
    auto text = larktest::readText(log);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  tw::RelayIdentity polite, abrupt;
  {
    Client client(relay.port());
    client.login(polite);
    client.close();
  }
  ASSERT_TRUE(larktest::eventually([&] { return lineCount() == 1; })) << larktest::readText(log);
  {
    Client client(relay.port());
    client.login(abrupt);
    client.drop();
  }
  ASSERT_TRUE(larktest::eventually([&] { return lineCount() == 2; })) << larktest::readText(log);
  {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port()));
    asio::write(socket, asio::buffer(std::string("NOT HTTP AT ALL\r\n\r\n")));
  }
  ASSERT_TRUE(larktest::eventually([&] { return lineCount() == 3; })) << larktest::readText(log);

  std::istringstream lines(larktest::readText(log));
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.push_back(line);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "relay: client " + polite.id().substr(0, 12) + " closed the connection");
  EXPECT_EQ(seen[1], "relay: client " + abrupt.id().substr(0, 12) + " closed the connection");
  EXPECT_EQ(seen[2].rfind("relay: client ended: ", 0), 0u) << seen[2];
  EXPECT_NE(seen[2].find('['), std::string::npos) << seen[2];
}

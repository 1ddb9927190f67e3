// The Beast socket against a peer that takes the opening handshake and then never reads again:
// what waits to be written is bounded, and a close is not held up by a write stuck behind the
// full socket.
#include "TidewellKit/Relay/WebSocketTask.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "TidewellKit/Support/Base64.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/Waiting.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// A WebSocket peer on 127.0.0.1: accepts one connection, answers its opening handshake, and then
// reads nothing. Its receive buffer is small, so the client's writes back up soon.
class NonReadingPeer {
 public:
  NonReadingPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 64 * 1024;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~NonReadingPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    if (client_ >= 0) ::close(client_);
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::uint16_t port() const { return port_; }
  // The client's port, once its handshake was answered.
  std::optional<std::uint16_t> clientPort() const {
    std::lock_guard lock(mutex_);
    return clientPort_;
  }

 private:
  void serve() {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) return;
    client_ = fd;
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string field = "Sec-WebSocket-Key: ";
    auto at = request.find(field);
    if (at == std::string::npos) return;
    auto key = request.substr(at + field.size(), request.find("\r\n", at) - at - field.size());
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        tw::base64::encode(digest) + "\r\n\r\n";
    if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
    std::lock_guard lock(mutex_);
    clientPort_ = ntohs(peer.sin_port);
  }

  int listener_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::optional<std::uint16_t> clientPort_;
  std::thread thread_;
};

// The state of the TCP connection from `local` to `remote` on loopback as the kernel lists it:
// "01" while established; nothing once it is gone.
std::optional<std::string> tcpState(std::uint16_t local, std::uint16_t remote) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", local);
  char peer[32];
  std::snprintf(peer, sizeof peer, "0100007F:%04X", remote);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state;
    fields >> slot >> from >> to >> state;
    if (from == wanted && to == peer) return state;
  }
  return std::nullopt;
}

const std::string established = "01";

class WebSocketTaskTest : public ::testing::Test {
 protected:
  ~WebSocketTaskTest() override { pool.join(); }

  std::shared_ptr<tw::WebSocketTask> open(const NonReadingPeer& peer, tw::WebSocketSessionOptions options = {}) {
    auto task = tw::makeWebSocketSession(options)->webSocketTask(peer.url(), 1 << 20, strand);
    task->resume();
    EXPECT_TRUE(larktest::eventually([&] { return peer.clientPort().has_value(); }));
    return task;
  }

  // One send, as the relay connection makes it: a step of the task's own strand. Gives the
  // error it was refused with, if any.
  std::exception_ptr send(const std::shared_ptr<tw::WebSocketTask>& task, std::size_t size) {
    auto step = [task, size]() -> tw::Task<std::exception_ptr> {
      try {
        task->send(std::string(size, 'x'), nullptr);
      } catch (...) {
        co_return std::current_exception();
      }
      co_return nullptr;
    };
    return asio::co_spawn(strand, step(), asio::use_future).get();
  }

  static bool leavesEstablished(const NonReadingPeer& peer) {
    const auto client = *peer.clientPort();
    return larktest::eventually([&] { return tcpState(client, peer.port()) != established; });
  }

  asio::thread_pool pool{2};
  tw::Strand strand = asio::make_strand(pool.get_executor());
};

std::size_t sysctlMaximum(const char* file) {
  std::ifstream in(file);
  std::size_t least = 0, standard = 0, most = 0;
  in >> least >> standard >> most;
  return most;
}

}  // namespace

// Past the bound a send is refused with its own text, and the socket goes at once: its pending
// receive fails with the same text, and the connection is no longer established.
TEST_F(WebSocketTaskTest, ASendPastTheQueueLimitIsRefusedAndDropsTheSocket) {
  NonReadingPeer peer;
  auto task = open(peer);
  auto receive = asio::co_spawn(strand, task->receive(), asio::use_future);
  constexpr std::size_t message = 64 * 1024;
  std::size_t accepted = 0;
  std::exception_ptr refused;
  while (accepted < 3000 && !(refused = send(task, message))) ++accepted;
  ASSERT_TRUE(refused) << "3000 sends of 64 KiB all queued";
  EXPECT_EQ(tw::describe(refused), "The server stopped taking messages: more than 4.2 MB wait to be sent.");
  try {
    std::rethrow_exception(refused);
  } catch (const tw::WebSocketSendQueueFull&) {
  } catch (...) {
    ADD_FAILURE() << "not a WebSocketSendQueueFull";
  }
  // What the kernel's buffers took, and then the bound: never more.
  const std::size_t buffers = sysctlMaximum("/proc/sys/net/ipv4/tcp_wmem") + 256 * 1024;
  EXPECT_GE(accepted * message, tw::WebSocketSessionOptions::defaultSendQueueLimit);
  EXPECT_LE(accepted * message, buffers + tw::WebSocketSessionOptions::defaultSendQueueLimit + 2 * message);

  EXPECT_TRUE(leavesEstablished(peer));
  EXPECT_EQ(receive.wait_for(larktest::kWaitLimit), std::future_status::ready);
  try {
    receive.get();
    ADD_FAILURE() << "the receive went on";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), tw::describe(refused));
  }
  // Later sends fail through their completion, as on any closed socket.
  std::promise<std::exception_ptr> later;
  asio::post(strand, [&] { task->send("x", [&](std::exception_ptr e) { later.set_value(e); }); });
  EXPECT_TRUE(later.get_future().get());
}

// A close (also the keep-alive's, after a ping that could not go out) while a write is stuck
// behind a peer that does not read closes the socket within the close time-out.
TEST_F(WebSocketTaskTest, ACloseWhileAWriteIsStuckStillClosesTheSocket) {
  for (bool ping : {false, true}) {
    SCOPED_TRACE(ping ? "after a ping" : "a plain cancel");
    NonReadingPeer peer;
    // A bound far above what the kernel's buffers take: the writes back up, nothing is refused.
    auto task = open(peer, {.sendQueueLimit = 64 << 20});
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(send(task, 64 * 1024));
    std::promise<std::exception_ptr> pong;
    if (ping) task->sendPing([&pong](std::exception_ptr e) { pong.set_value(e); });
    ASSERT_EQ(tcpState(*peer.clientPort(), peer.port()), established);
    task->cancel(1001);
    EXPECT_TRUE(leavesEstablished(peer));
    if (ping) {
      auto outcome = pong.get_future();
      ASSERT_EQ(outcome.wait_for(larktest::kWaitLimit), std::future_status::ready);
      EXPECT_TRUE(outcome.get()) << "the ping's handler hears of the close";
    }
  }
}

#pragma once
// The development relay: authenticates clients by a signed challenge, forwards opaque data between
// them, reports presence and records push requests. One thread; it survives misbehaving clients.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

struct RelayServerOptions {
  std::string host = "127.0.0.1";  // loopback unless told otherwise
  std::uint16_t port = 8765;       // 0: any free port
  // Both given: wss with this certificate chain and key (PEM files); otherwise ws.
  std::optional<std::filesystem::path> certificateFile;
  std::optional<std::filesystem::path> privateKeyFile;
  // Every push request is appended here as one JSON line.
  std::optional<std::filesystem::path> pushLog;
  int pushStatus = 200;
  std::optional<std::string> pushReason;

  // Misbehaviour, for tests.
  bool dropNonce = false;     // the challenge carries no nonce
  bool refuseLogins = false;  // every login is answered with an error
  bool ignorePings = false;   // after the login nothing is read any more, so pings go unanswered
  bool silent = false;        // nothing is sent after the socket opens
  bool ignorePushes = false;  // pushes are recorded but never answered

  // Limits that keep one client from holding the relay's memory or a socket forever.
  std::size_t maximumQueuedBytes = 16 * 1'048'576;  // a client this far behind in reading is closed
  std::chrono::milliseconds loginDeadline{30'000};  // an upgraded socket that has not logged in by then is closed
};

// One client frame's text as the relay reads it: the JSON object, or nothing when it is not JSON,
// not an object, or nested deeper than the JSON reader allows.
std::optional<nlohmann::json> readClientFrame(std::string_view text);

// Parses the command line; throws std::invalid_argument with a usage text on a bad one.
RelayServerOptions parseCommandLine(int argc, char** argv);

class RelayServer {
 public:
  RelayServer(boost::asio::io_context& io, RelayServerOptions options);
  ~RelayServer();
  // Binds and starts accepting; throws when the address cannot be bound.
  void start();
  void stop();
  std::uint16_t port() const;
  std::string url() const;

  class Impl;  // public so the connection types of the source file can name it

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace relay

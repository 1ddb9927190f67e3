#pragma once
// A small WebSocket client layer in the shape the relay connection needs: a session makes one task
// per connection; a task connects when resumed, receives one message at a time, queues text
// messages and pings (one write on the wire at a time), and is cancelled with a close code.
//
// A task's state lives on the strand it is made with, its owner's own strand: the owner's steps
// reach the socket without a hand-off, and a received message goes straight to a receiver on that
// strand. Every operation may be called from any thread; called elsewhere, it is handed to the
// strand.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TidewellKit/Support/Error.hpp"
#include "TidewellKit/Support/Runtime.hpp"

namespace tw {

struct WebSocketMessage {
  // `other`: a data frame that is neither text nor binary; Beast never reports one, but a socket
  // layer may, and the relay connection refuses it.
  enum class Kind { text, binary, other };
  Kind kind = Kind::text;
  std::string data;
};

// A failure of the socket itself (refused, closed, TLS, handshake); the text is the network
// stack's own description.
class WebSocketError : public Error {
 public:
  using Error::Error;
};

// A send refused because the messages waiting to be written would pass the session's bound: the
// peer has stopped reading. The socket is dropped with this as its failure.
class WebSocketSendQueueFull : public WebSocketError {
 public:
  using WebSocketError::WebSocketError;
};

class WebSocketTask {
 public:
  virtual ~WebSocketTask() = default;

  // Starts connecting. Messages queued before the connection is open wait for it.
  virtual void resume() = 0;

  // Receives the next message. Fails when the socket fails, closes or is cancelled; cancelling
  // the awaiting coroutine drops the socket (a half-read socket cannot be used again). A receiver
  // on the task's strand resumes there as the read's last step; any other is handed the message.
  virtual Task<WebSocketMessage> receive() = 0;

  // Queues a text message; `completion` (may be empty) gets nothing once the message is written,
  // or the failure. It runs on the task's strand and must only hand the result on; called on that
  // strand, a socket that is already closed may run it before send returns. When the text
  // waiting to be written would pass the bound, throws WebSocketSendQueueFull instead (the
  // completion is not called) and drops the socket.
  virtual void send(std::string text, std::function<void(std::exception_ptr)> completion) = 0;

  // Queues a ping; `pongReceiveHandler` gets nothing when the pong arrives, or the failure when
  // the ping could not be written or the socket ended first. Same executor rule as send.
  virtual void sendPing(std::function<void(std::exception_ptr)> pongReceiveHandler) = 0;

  // Closes with the code (and no reason) and ends every pending operation with a failure. A peer
  // that does not take the closing handshake within a second (a write stuck behind a full
  // socket, say) has the socket closed without it.
  virtual void cancel(std::uint16_t closeCode) = 0;
};

struct WebSocketSessionOptions {
  // Text that may wait to be written on one socket: four of the largest messages the relay
  // takes. A socket whose peer keeps reading never comes near it; one whose peer stopped would
  // otherwise hold every message sent to it.
  static constexpr std::size_t defaultSendQueueLimit = 4 << 20;

  // PEM certificates trusted in addition to the system's store and SSL_CERT_FILE's (a test's own
  // authority). Verification and the host-name check are always on (tls::makeClientContext).
  std::vector<std::string> extraCertificateAuthorities;
  std::size_t sendQueueLimit = defaultSendQueueLimit;
};

class WebSocketSession {
 public:
  virtual ~WebSocketSession() = default;
  // A task for a ws:// or wss:// URL whose state lives on `strand`; an unusable URL gives a task
  // whose receive fails.
  virtual std::shared_ptr<WebSocketTask> webSocketTask(const std::string& url, std::size_t maximumMessageSize,
                                                       Strand strand) = 0;
};

// The session over Boost.Beast.
std::shared_ptr<WebSocketSession> makeWebSocketSession(WebSocketSessionOptions options = {});

}  // namespace tw

#pragma once
// Websocket client over TLS (wss://) or plain TCP (ws://, for loopback).
//
// A read-loop coroutine started at connect reads frames all the time (so
// pings and pongs are answered while the caller is busy) and queues the
// messages for recv(). Keep-alive pings go out every ping_interval; a pong
// that does not come within ping_timeout ends the connection (code 1011).
// The end of the connection reaches the caller as WebSocketClosed from
// recv() and send(); reconnecting, with whatever back-off, is the caller's.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/net/headers.hpp"
#include "platform/task.hpp"

namespace quillmoor::platform::net {

struct WebSocketOptions {
  // Not an aggregate on purpose: g++ 12 breaks a braced aggregate temporary
  // (one with member defaults) used inside a co_await expression.
  WebSocketOptions() {}
  Headers headers;                         // sent with the opening handshake
  double open_timeout = 10.0;              // connect + TLS + handshake → ConnectTimeout
  std::optional<double> ping_interval = 20.0;  // nothing: no keep-alive pings
  std::optional<double> ping_timeout = 20.0;   // nothing: pongs are not waited for
  double close_timeout = 10.0;             // closing handshake
  std::size_t max_message_size = 1048576;  // larger incoming messages end the connection (1009)
  std::size_t max_queue = 64;              // messages read ahead of recv()
  bool compression = true;                 // offer per-message deflate
  std::string ca_pem;                      // extra trusted CA (PEM) in place of the system ones
};

struct WebSocketMessage {
  std::string data;
  bool binary = false;
};

// The connection has ended. A normal closure is code 1000 or 1001, or a close
// frame without a code (1005); 1006 means the connection was lost without a
// closing handshake, 1011 a missed pong, 1009 a message over the size limit.
class WebSocketClosed : public platform::Error {
 public:
  WebSocketClosed(int code, std::string reason);
  const char* kind_name() const noexcept override { return "WebSocketClosed"; }
  int code() const noexcept { return code_; }
  const std::string& reason() const noexcept { return reason_; }
  bool normal() const noexcept { return code_ == 1000 || code_ == 1001 || code_ == 1005; }

 private:
  int code_;
  std::string reason_;
};

class WebSocketClient {
 public:
  // Opens a connection; failures throw ConnectError, ConnectTimeout or
  // RemoteProtocolError (handshake refused), whose texts name only the
  // scheme, host and port. Runs on the awaiting coroutine's executor.
  static Task<std::unique_ptr<WebSocketClient>> connect(std::string url, WebSocketOptions options = {});

  // Drops the connection at once, without a closing handshake.
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Sends one text message (sends are serialised). Throws WebSocketClosed.
  Task<void> send(std::string text);
  // The next message. Throws WebSocketClosed once the connection has ended
  // and every message read before was taken.
  Task<WebSocketMessage> recv();
  // Closing handshake with `code`, bounded by close_timeout; then the
  // connection is dropped. Nothing happens when it has already ended.
  Task<void> close(int code = 1000, std::string reason = {});

  bool is_open() const;
  // How the connection ended, once it has.
  std::optional<WebSocketClosed> closed() const;

 private:
  struct State;
  explicit WebSocketClient(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace quillmoor::platform::net

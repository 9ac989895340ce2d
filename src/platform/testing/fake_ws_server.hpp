#pragma once
// A scripted websocket peer on 127.0.0.1 for tests, on a thread of its own.
// Each new connection runs the on-connect script; text messages received are
// recorded and (with echo on) sent back; close or drop every connection on
// cue. With reading off the peer reads nothing, so it answers no pings.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/headers.hpp"

namespace quillmoor::platform::testing {

struct WsAction {
  enum class Kind { Text, Binary, Close, Drop, Sleep };
  Kind kind = Kind::Text;
  std::string data;  // message, or close reason
  int code = 1000;   // close code; 0 sends a close frame without a code
  double seconds = 0;

  static WsAction text(std::string s) { return {Kind::Text, std::move(s), 1000, 0}; }
  static WsAction binary(std::string s) { return {Kind::Binary, std::move(s), 1000, 0}; }
  static WsAction close(int code = 1000, std::string reason = {}) { return {Kind::Close, std::move(reason), code, 0}; }
  static WsAction drop() { return {Kind::Drop, {}, 1000, 0}; }
  static WsAction sleep(double s) { return {Kind::Sleep, {}, 1000, s}; }
};

class FakeWebSocketServer {
 public:
  struct Options {
    bool tls = false;
  };

  FakeWebSocketServer();
  explicit FakeWebSocketServer(Options options);
  ~FakeWebSocketServer();
  FakeWebSocketServer(const FakeWebSocketServer&) = delete;
  FakeWebSocketServer& operator=(const FakeWebSocketServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>" (or wss) followed by `path`.
  std::string url(std::string_view path = "/") const;
  const std::string& ca_pem() const;

  void on_connect(std::vector<WsAction> script);
  void set_echo(bool echo);        // default on
  void set_reading(bool reading);  // default on; applies to later connections
  // Runs `action` on every open connection.
  void send_all(WsAction action);

  std::vector<std::string> received() const;
  std::size_t connections() const;       // ever opened
  std::size_t pings_received() const;
  // Close codes the clients sent (in order of arrival).
  std::vector<int> client_close_codes() const;
  // The opening handshake's target and headers, per connection.
  std::vector<std::string> targets() const;
  std::vector<net::Headers> handshake_headers() const;

  bool wait_for_received(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  bool wait_for_client_close(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  struct Impl;  // defined in fake_ws_server.cpp

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmoor::platform::testing

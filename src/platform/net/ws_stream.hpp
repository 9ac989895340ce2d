#pragma once
// One websocket connection, client or server side, over plain TCP or TLS,
// behind calls that are not templates. Beast's websocket templates are
// instantiated once (ws_stream.cpp: reading, writing, closing;
// ws_connect.cpp and ws_accept.cpp: the opening handshakes) for the
// websocket client (websocket.cpp) and the fake websocket peer
// (testing/fake_ws_server.cpp) alike. Internal to src/platform; free of Asio
// and Beast types.
#include <functional>
#include <memory>
#include <string>

#include "platform/net/headers.hpp"
#include "platform/net/websocket.hpp"
#include "platform/task.hpp"

namespace quillmoor::platform::net::detail {

class AnyStream;

class WsStream {
 public:
  enum class Status { Ok, Closed, TooBig, Failed };  // how an operation ended
  enum class Control { Ping, Pong, Close };          // control frames received

  virtual ~WsStream() = default;
  // Reads one whole message into `out`; Closed once the peer's close frame came.
  virtual Task<Status> read(std::string& out, bool& binary) = 0;
  virtual Task<Status> write(const std::string& data, bool binary) = 0;
  virtual Task<Status> ping(std::string payload) = 0;  // by value: kept in the frame
  // Closing handshake with `code` (0: a close frame without a code).
  virtual Task<Status> close(int code, const std::string& reason) = 0;
  // The peer's close frame after read() answered Closed (code 0: it had none).
  virtual int close_code() const = 0;
  virtual std::string close_reason() const = 0;
  // Called for each control frame received, on the stream's executor.
  virtual void on_control(std::function<void(Control)> callback) = 0;
  // Drops the connection at once, without a closing handshake.
  virtual void drop() = 0;
};

// Where a client connects, read from its address.
struct WsTarget {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query
  std::string host_header;
  std::string origin;  // scheme://host:port, for error texts
};

// Resolves, connects, with TLS checks the certificate, and makes the opening
// handshake, all within options.open_timeout. Throws ConnectError,
// ConnectTimeout or RemoteProtocolError, whose texts name only the origin.
// Runs on the awaiting coroutine's executor.
Task<std::unique_ptr<WsStream>> ws_connect(const WsTarget& target, const WebSocketOptions& options);

// What a server learns from the opening request.
struct WsOpening {
  std::string target;
  Headers headers;
};

// Reads the opening request from `stream` (its TLS handshake done) and
// accepts it, offering per-message deflate. Nothing when the opening failed.
Task<std::unique_ptr<WsStream>> ws_accept(AnyStream stream, WsOpening& opening);

}  // namespace quillmoor::platform::net::detail

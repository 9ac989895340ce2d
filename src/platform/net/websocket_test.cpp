/*
 * Runs the client against fake servers and checks what a caller can observe: messages, close codes
 * and exception kinds. Each test sets up its peers and then drives the client inside
 * run_until_complete(). Where the connection should end without a local close(), drain() collects
 * the messages and the final WebSocketClosed.
 */
#include "platform/net/websocket.hpp"

#include <gtest/gtest.h>

#include "platform/loop.hpp"
#include "platform/net/errors.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/fake_ws_server.hpp"

namespace quillmoor::platform::net {
namespace {

namespace fake = platform::testing;

// Reads until the connection ends; answers the messages and how it ended.
Task<std::pair<std::vector<WebSocketMessage>, WebSocketClosed>> drain(WebSocketClient& ws) {
  std::vector<WebSocketMessage> got;
  // WebSocketClosed is the expected way out, so a connection that stays open makes the test hang
  // rather than fail.
  for (;;) {
    try {
      got.push_back(co_await ws.recv());
    } catch (const WebSocketClosed& closed) {
      co_return std::pair{got, closed};
    }
  }
}

TEST(WebSocket, EchoWithHandshakeHeadersAndClientClose) {
  fake::FakeWebSocketServer peer;
  run_until_complete([&]() -> Task<void> {
    WebSocketOptions opts;
    opts.headers.add("X-Key", "abc");
    auto ws = co_await WebSocketClient::connect(peer.url("/ws/market?x=1"), opts);
    EXPECT_TRUE(ws->is_open());
    co_await ws->send("hello");
    co_await ws->send(std::string(5000, 'z'));  // compressed both ways, still whole
    auto first = co_await ws->recv();
    EXPECT_EQ(first.data, "hello");
    EXPECT_FALSE(first.binary);
    EXPECT_EQ((co_await ws->recv()).data, std::string(5000, 'z'));
    co_await ws->close(1000, "bye");
    EXPECT_FALSE(ws->is_open());
    // Both echoes were taken above, so the queue is empty and recv() must report the end.
    try {
      co_await ws->recv();
      ADD_FAILURE() << "recv after close";
    } catch (const WebSocketClosed& c) {
      EXPECT_TRUE(c.normal());
    }
    bool send_refused = false;
    try {
      co_await ws->send("late");
    } catch (const WebSocketClosed&) {
      send_refused = true;
    }
    EXPECT_TRUE(send_refused);
  }());
  EXPECT_EQ(peer.targets(), (std::vector<std::string>{"/ws/market?x=1"}));
  EXPECT_EQ(peer.handshake_headers().at(0).get("x-key"), "abc");
  // Waits first, because the peer may record the close only after the client's coroutine has
  // finished.
  EXPECT_TRUE(peer.wait_for_client_close(1));
  EXPECT_EQ(peer.client_close_codes(), (std::vector<int>{1000}));
}

TEST(WebSocket, ScriptedFramesThenTheWayTheConnectionEnded) {
  struct Case {
    const char* name;
    fake::WsAction last;
    int code;
    bool normal;
  };
  // Each row gives the last scripted action and how the client must report it. close(0) carries no
  // code, which the read loop turns into 1005; a drop leaves no close frame and gives 1006.
  const Case cases[] = {
      {"normal close", fake::WsAction::close(1000, "done"), 1000, true},
      {"going away", fake::WsAction::close(1001), 1001, true},
      {"close without a code", fake::WsAction::close(0), 1005, true},
      {"error close", fake::WsAction::close(4001, "policy"), 4001, false},
      {"dropped", fake::WsAction::drop(), 1006, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeWebSocketServer peer;
    // The explicit length 2 matters: built from the literal alone, the string would stop at the
    // leading zero byte and be empty.
    peer.on_connect({fake::WsAction::text("a"), fake::WsAction::binary(std::string("\0\1", 2)), c.last});
    run_until_complete([&]() -> Task<void> {
      auto ws = co_await WebSocketClient::connect(peer.url());
      auto [messages, closed] = co_await drain(*ws);
      EXPECT_EQ(messages.size(), 2u);
      if (messages.size() == 2) {
        EXPECT_EQ(messages[0].data, "a");
        EXPECT_TRUE(messages[1].binary);
        EXPECT_EQ(messages[1].data, std::string("\0\1", 2));
      }
      EXPECT_EQ(closed.code(), c.code);
      EXPECT_EQ(closed.normal(), c.normal);
      EXPECT_FALSE(ws->is_open());
      // Code 0 appears in no row, so a missing closed() value fails the comparison.
      EXPECT_EQ(ws->closed().value_or(WebSocketClosed(0, "")).code(), c.code);
    }());
  }
}

TEST(WebSocket, KeepAlivePingsAnsweredOrTheMissingPongDetected) {
  WebSocketOptions opts;
  // Three pings 0.05 s apart take about 0.15 s. With a silent peer, the first goes out at about
  // 0.05 s and the drop follows some 0.3 s later.
  opts.ping_interval = 0.05;
  opts.ping_timeout = 0.3;
  {
    fake::FakeWebSocketServer peer;  // reads, so answers pings
    run_until_complete([&]() -> Task<void> {
      auto ws = co_await WebSocketClient::connect(peer.url(), opts);
      while (peer.pings_received() < 3) co_await sleep_for(std::chrono::milliseconds(10));
      // The third ping goes out only after pongs following the first two were seen, so getting
      // here shows that they were counted.
      EXPECT_TRUE(ws->is_open());
      co_await ws->close();
    }());
  }
  {
    fake::FakeWebSocketServer peer;
    peer.set_reading(false);  // never reads, so never answers a ping
    run_until_complete([&]() -> Task<void> {
      auto ws = co_await WebSocketClient::connect(peer.url(), opts);
      auto [messages, closed] = co_await drain(*ws);
      EXPECT_TRUE(messages.empty());
      EXPECT_EQ(closed.code(), 1011);
      EXPECT_FALSE(closed.normal());
    }());
  }
}

TEST(WebSocket, OversizedMessageEndsTheConnection) {
  fake::FakeWebSocketServer peer;
  peer.on_connect({fake::WsAction::text(std::string(2000, 'x'))});
  WebSocketOptions opts;
  // The peer sends 2000 bytes against this limit of 1000, so the read ends as too big and the
  // message is never queued.
  opts.max_message_size = 1000;
  run_until_complete([&]() -> Task<void> {
    auto ws = co_await WebSocketClient::connect(peer.url(), opts);
    auto [messages, closed] = co_await drain(*ws);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(closed.code(), 1009);
  }());
}

TEST(WebSocket, SecureConnectionTrustsOnlyItsAuthority) {
  fake::FakeWebSocketServer peer({.tls = true});
  run_until_complete([&]() -> Task<void> {
    WebSocketOptions opts;
    opts.ca_pem = peer.ca_pem();
    auto ws = co_await WebSocketClient::connect(peer.url("/secure"), opts);
    co_await ws->send("over tls");
    EXPECT_EQ((co_await ws->recv()).data, "over tls");
    co_await ws->close();

    std::string kind;
    try {
      // Without ca_pem the fake authority is unknown, so the TLS handshake fails and comes out as
      // ConnectError. An unexpected success would leave kind empty.
      co_await WebSocketClient::connect(peer.url("/secure"));  // system trust only
    } catch (const HttpError& e) {
      kind = e.kind_name();
    }
    EXPECT_EQ(kind, "ConnectError");
  }());
}

TEST(WebSocket, OpeningFailuresAreConnectionErrors) {
  fake::FakeHttpServer http_peer;  // answers the upgrade with 404
  fake::SilentServer silent;
  run_until_complete([&]() -> Task<void> {
    struct Row {
      std::string url;
      double open_timeout;
      const char* kind;
    };
    const Row rows[] = {
        {"ws://127.0.0.1:" + std::to_string(fake::closed_port()) + "/x?token=t0ps3cret", 5, "ConnectError"},
        {"ws://127.0.0.1:" + std::to_string(silent.port()) + "/x?token=t0ps3cret", 0.3, "ConnectTimeout"},
        {http_peer.url("/x?token=t0ps3cret").replace(0, 4, "ws"), 5, "RemoteProtocolError"},
        {"http://127.0.0.1:1/x", 5, "ConnectError"},
    };
    for (const auto& row : rows) {
      WebSocketOptions opts;
      opts.open_timeout = row.open_timeout;
      std::string kind, what;
      try {
        co_await WebSocketClient::connect(row.url, opts);
      } catch (const HttpError& e) {
        kind = e.kind_name();
        what = e.what();
      }
      EXPECT_EQ(kind, row.kind) << row.url;
      // Error texts carry the origin at most, so the query token must not show up in them.
      EXPECT_EQ(what.find("t0ps3cret"), std::string::npos) << what;
    }
  }());
}

}  // namespace
}  // namespace quillmoor::platform::net

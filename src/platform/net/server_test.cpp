// g++ 12 reports Asio's coroutine frame allocator (aligned_alloc paired
// with its own operator delete) as a mismatch once both are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "platform/net/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/loop.hpp"
#include "platform/net/http_client.hpp"
#include "platform/testing/temp_dir.hpp"

namespace quillmoor::platform::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Task<std::string> raw_exchange(std::uint16_t port, std::string bytes) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  std::string out;
  char buf[4096];
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    out.append(buf, n);
  }
  co_return out;
}

HttpRequest get(std::string url, std::string method = "GET") {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

Router echo_router() {
  Router r;
  r.add("POST", "/echo/{name}", [](Request& req) -> Task<Response> {
    Json body = Json::object();
    body["method"] = req.method;
    body["path"] = req.path;
    body["name"] = req.path_param("name");
    body["q"] = req.query_all("q");
    body["space"] = req.query("space").value_or("-");
    body["header"] = req.header("x-custom").value_or("-");
    body["body"] = req.body;
    co_return Response::json(body, 201);
  });
  r.get("/hello", [](Request&) -> Task<Response> { co_return Response::text("hello"); });
  return r;
}

TEST(HttpServer, ServesDecodedRequestsOverKeepAliveConnections) {
  HttpServer server(echo_router());
  HttpClient client;
  run_until_complete([&]() -> Task<void> {
    co_await server.start();
    HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/echo/a%20b%C3%A9?q=1&q=two%26&space=x+y";
    req.headers.add("X-Custom", "v");
    req.body = "payload";
    auto resp = co_await client.request(req);
    EXPECT_EQ(resp.status, 201);
    EXPECT_EQ(resp.header("content-type"), "application/json");
    auto body = resp.json();
    EXPECT_EQ(body["method"], "POST");
    EXPECT_EQ(body["path"], "/echo/a bé");
    EXPECT_EQ(body["name"], "a bé");
    EXPECT_EQ(body["q"], Json::parse(R"(["1","two&"])"));
    EXPECT_EQ(body["space"], "x y");
    EXPECT_EQ(body["header"], "v");
    EXPECT_EQ(body["body"], "payload");

    auto again = co_await client.request(get("http://127.0.0.1:" + std::to_string(server.port()) + "/hello"));
    EXPECT_EQ(again.body, "hello");
    EXPECT_EQ(server.open_connections(), 1u);  // the same connection served both
    co_await server.stop();
  }());
}

TEST(HttpServer, BodyAndHeaderLimitsAnswerWithJsonDetail) {
  ServerOptions opts;
  opts.body_limit = 1024;
  opts.header_limit = 2048;
  HttpServer server(echo_router(), opts);
  HttpClient client;
  run_until_complete([&]() -> Task<void> {
    co_await server.start();
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    HttpRequest big;
    big.method = "POST";
    big.url = base + "/echo/x";
    big.body = std::string(4096, 'a');
    auto resp = co_await client.request(big);
    EXPECT_EQ(resp.status, 413);
    EXPECT_EQ(resp.json(), Json::parse(R"({"detail":"Request Entity Too Large"})"));

    // A chunked body is counted as it arrives.
    std::string chunked = "POST /echo/x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; ++i) chunked += "200\r\n" + std::string(512, 'b') + "\r\n";
    chunked += "0\r\n\r\n";
    auto raw = co_await raw_exchange(server.port(), chunked);
    EXPECT_EQ(raw.rfind("HTTP/1.1 413", 0), 0u) << raw;

    auto headers = co_await raw_exchange(server.port(), "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " +
                                                            std::string(4096, 'h') + "\r\n\r\n");
    EXPECT_EQ(headers.rfind("HTTP/1.1 431", 0), 0u) << headers;

    auto garbage = co_await raw_exchange(server.port(), "NOT HTTP AT ALL\r\n\r\n");
    EXPECT_EQ(garbage.rfind("HTTP/1.1 400", 0), 0u) << garbage;

    // Within the limit all is well, and the server still serves.
    big.body = std::string(1024, 'a');
    EXPECT_EQ((co_await client.request(big)).status, 201);
    co_await server.stop();
  }());
}

TEST(HttpServer, GracefulStopFinishesRequestsInFlightThenRunsShutdownHooks) {
  std::vector<std::string> events;
  bool in_handler = false;
  Router r;
  r.get("/slow", [&](Request&) -> Task<Response> {
    in_handler = true;
    co_await sleep_for(std::chrono::milliseconds(300));
    events.push_back("answered");
    co_return Response::text("done");
  });
  HttpServer server(std::move(r));
  server.on_startup([&]() -> Task<void> {
    events.push_back("startup");
    co_return;
  });
  server.on_shutdown([&]() -> Task<void> {
    events.push_back("shutdown");
    co_return;
  });
  HttpClient client;
  run_until_complete([&]() -> Task<void> {
    co_await server.start();
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/slow";
    std::optional<HttpResponse> got;
    asio::co_spawn(loop(), [&]() -> Task<void> { got = co_await client.request(get(url)); },
                   asio::detached);
    while (!in_handler) co_await sleep_for(std::chrono::milliseconds(5));
    co_await server.stop();
    events.push_back("stopped");
    while (!got) co_await sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(got->body, "done");
    EXPECT_EQ(got->header("connection"), "close");
    // No longer listening.
    HttpRequest after = get(url);
    after.connect_timeout = 2.0;
    bool refused = false;
    try {
      co_await client.request(after);
    } catch (const ConnectError&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"startup", "answered", "shutdown", "stopped"}));
}

TEST(HttpServer, StopBoundCancelsHandlersThatOutlastIt) {
  bool in_handler = false, cancelled = false;
  Router r;
  r.get("/forever", [&](Request&) -> Task<Response> {
    in_handler = true;
    try {
      co_await sleep_for(std::chrono::hours(1));
    } catch (const std::exception& e) {
      cancelled = is_cancellation(e);
      throw;
    }
    co_return Response::text("never");
  });
  ServerOptions opts;
  opts.graceful_timeout = 0.2;
  HttpServer server(std::move(r), opts);
  HttpClient client;
  run_until_complete([&]() -> Task<void> {
    co_await server.start();
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(
        loop(),
        [&]() -> Task<void> {
          co_await client.request(
              get("http://127.0.0.1:" + std::to_string(server.port()) + "/forever"));
        },
        [&](std::exception_ptr e) {
          error = e;
          done = true;
        });
    while (!in_handler) co_await sleep_for(std::chrono::milliseconds(5));
    co_await server.stop();
    while (!done) co_await sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(server.open_connections(), 0u);
    EXPECT_EQ(error_kind(error), "RemoteProtocolError");  // the connection closed without an answer
  }());
}

TEST(HttpServer, FailingStartupHookKeepsTheServerFromListening) {
  HttpServer server(echo_router());
  server.on_startup([]() -> Task<void> {
    throw std::runtime_error("no state store");
    co_return;
  });
  EXPECT_THROW(run_until_complete(server.start()), std::runtime_error);
  EXPECT_EQ(server.port(), 0);
}

TEST(HttpServer, ServesFilesWithHeadSupport) {
  testing::TempDir dir;
  dir.write("static/app.css", "body{}");
  Router r;
  r.mount_static("/static", dir / "static");
  HttpServer server(std::move(r));
  HttpClient client;
  run_until_complete([&]() -> Task<void> {
    co_await server.start();
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/static/app.css";
    auto got = co_await client.request(get(url));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "body{}");
    EXPECT_EQ(got.header("content-type"), "text/css; charset=utf-8");
    auto head = co_await client.request(get(url, "HEAD"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-length"), "6");
    auto escape = co_await client.request(get(url.substr(0, url.rfind('/')) + "/%2E%2E/static/app.css"));
    EXPECT_EQ(escape.status, 404);
    co_await server.stop();
  }());
}

}  // namespace
}  // namespace quillmoor::platform::net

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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <new>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/net/http_client.hpp"
#include "platform/testing/poll.hpp"
#include "platform/testing/temp_dir.hpp"

namespace quillmoor::platform::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Task<tcp::socket> connect_to(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_return s;
}

Task<void> send_all(tcp::socket& s, std::string bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

// What the peer sends until the connection closes (or a read fails).
Task<std::string> read_to_end(tcp::socket& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    out.append(buf, n);
  }
  co_return out;
}

// Sends `bytes` on a new connection, ends the sending side and answers what
// the server sends until it closes.
Task<std::string> raw_exchange(std::uint16_t port, std::string bytes) {
  auto connecting = connect_to(port);
  tcp::socket s = co_await std::move(connecting);
  auto sending = send_all(s, std::move(bytes));
  co_await std::move(sending);
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  auto reading = read_to_end(s);
  co_return co_await std::move(reading);
}

// What the server sends until it closes the connection; "(still open)" ends
// the text when it has not closed it within `bound` seconds.
Task<std::string> read_until_closed(tcp::socket& s, double bound) {
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, to_duration(bound));
  timer.async_wait([timed_out, &s](boost::system::error_code ec) {
    if (ec) return;
    *timed_out = true;
    s.cancel();
  });
  auto reading = read_to_end(s);
  std::string out = co_await std::move(reading);
  timer.cancel();
  if (*timed_out) out += "(still open)";
  co_return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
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
    body["client"] = req.client_host + ":" + std::to_string(req.client_port);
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
    req.idempotent = true;  // the echo changes nothing: it may ride the kept connection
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

    EXPECT_TRUE(body["client"].is_string());
    const std::string peer = body.value("client", std::string());
    EXPECT_EQ(peer.rfind("127.0.0.1:", 0), 0u) << peer;
    EXPECT_NE(peer, "127.0.0.1:0");

    auto again = co_await client.request(get("http://127.0.0.1:" + std::to_string(server.port()) + "/hello"));
    EXPECT_EQ(again.body, "hello");
    // The peer's address, asked once, serves every request of the connection.
    auto third = co_await client.request(req);
    EXPECT_EQ(third.json()["client"], peer);
    EXPECT_EQ(server.open_connections(), 1u);  // the same connection served all three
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
    // A target that is not a path (absolute form) is refused.
    auto absolute = co_await raw_exchange(server.port(), "GET http://t/hello HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(absolute.rfind("HTTP/1.1 400", 0), 0u) << absolute;

    // Within the limit all is well, and the server still serves.
    big.body = std::string(1024, 'a');
    EXPECT_EQ((co_await client.request(big)).status, 201);
    co_await server.stop();
  }());
}

TEST(HttpServer, ARouteOwnBodyLimitRefusesLargerBodiesBeforeTheyAreRead) {
  Router r = echo_router();
  int handled = 0;
  r.post("/small", [&handled](Request& req) -> Task<Response> {
    ++handled;
    co_return Response::text(std::to_string(req.body.size()));
  }, 64);
  EXPECT_EQ(r.body_limit("POST", "/small"), 64u);
  EXPECT_EQ(r.body_limit("GET", "/small"), std::nullopt);
  EXPECT_EQ(r.body_limit("POST", "/echo/x"), std::nullopt);
  HttpServer server(std::move(r));
  HttpClient client;
  run_until_complete([&]() -> Task<void> {
    co_await server.start();
    // A declared length past the route's limit is answered at once: the body
    // is never waited for (the body idle time-out is 10 s).
    auto connecting = connect_to(server.port());
    tcp::socket s = co_await std::move(connecting);
    auto sending = send_all(s, "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n");
    co_await std::move(sending);
    auto reading = read_until_closed(s, 3.0);
    const std::string declared = co_await std::move(reading);
    EXPECT_EQ(declared.rfind("HTTP/1.1 413", 0), 0u) << declared;
    EXPECT_EQ(declared.find("(still open)"), std::string::npos);

    // A chunked body is counted against it as it arrives.
    std::string chunked = "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; ++i) chunked += "20\r\n" + std::string(32, 'b') + "\r\n";
    chunked += "0\r\n\r\n";
    auto raw = co_await raw_exchange(server.port(), chunked);
    EXPECT_EQ(raw.rfind("HTTP/1.1 413", 0), 0u) << raw;

    HttpRequest post;
    post.method = "POST";
    post.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/small";
    post.body = std::string(64, 'a');
    auto fits = co_await client.request(post);
    EXPECT_EQ(fits.body, "64");
    post.body += 'a';
    EXPECT_EQ((co_await client.request(post)).status, 413);
    // The limit is the route's also when the target carries a query.
    post.url += "?with=a-query-long-enough-to-live-outside-the-string";
    EXPECT_EQ((co_await client.request(post)).status, 413);
    // Other routes keep the server's limit.
    post.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/echo/x";
    EXPECT_EQ((co_await client.request(post)).status, 201);
    EXPECT_EQ(handled, 1);
    co_await server.stop();
  }());
}

// With allowed host names, a request whose Host gives another name (or no
// valid one) is answered 403 naming it, its body unread and no route run; the
// name shown is escaped and bounded.
TEST(HttpServer, HostOutsideTheAllowedNamesIsRefusedBeforeAnyRouteRuns) {
  Router r;
  int handled = 0;
  r.get("/hello", [&handled](Request&) -> Task<Response> {
    ++handled;
    co_return Response::text("hello");
  });
  r.post("/hello", [&handled](Request& req) -> Task<Response> {
    ++handled;
    co_return Response::text(req.body);
  });
  ServerOptions opts;
  opts.allowed_hosts = {"localhost", "[::1]"};
  HttpServer server(std::move(r), opts);
  // The whole answer; `shown` as the JSON text has it.
  const auto refusal = [](const std::string& shown) {
    const std::string body =
        "{\"detail\":\"Host " + shown + " is not allowed: this server answers only to localhost, [::1].\"}";
    return "HTTP/1.1 403 Forbidden\r\ncontent-type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Case {
    const char* name;
    std::string head;  // the request's lines after the request line
    std::string answer;  // the whole answer; empty: served ("hello")
  };
  const Case cases[] = {
      {"allowed, any case, with a port", "Host: LocalHost:5000\r\n", ""},
      {"bracketed IPv6", "Host: [::1]\r\n", ""},
      {"no Host at all (HTTP/1.0)", "", ""},
      {"another name", "Host: evil.example\r\n", refusal("'evil.example'")},
      {"an allowed name then another", "Host: localhost\r\nHost: localhost.evil.example\r\n",
       refusal("'localhost.evil.example'")},
      {"empty", "Host: \r\n", refusal("''")},
      {"port out of range", "Host: localhost:65536\r\n", refusal("'localhost:65536'")},
      {"port not digits", "Host: localhost:+80\r\n", refusal("'localhost:+80'")},
      {"empty port", "Host: localhost:\r\n", refusal("'localhost:'")},
      {"port zero", "Host: localhost:0\r\n", refusal("'localhost:0'")},
      {"port zero in brackets' form", "Host: [::1]:00\r\n", refusal("'[::1]:00'")},
      {"lowest port", "Host: localhost:1\r\n", ""},
      {"IPv6 without brackets", "Host: ::1\r\n", refusal("'::1'")},
      {"bytes outside ASCII", "Host: \xc3\xa9vil\xff\r\n", refusal("'\xc3\xa9vil\\\\xff'")},
      {"long", "Host: " + std::string(100, 'a') + "\r\n", refusal("'" + std::string(64, 'a') + "'...")},
      {"a cut never splits a character", "Host: " + std::string(63, 'a') + "\xc3\xa9" + std::string(10, 'b') + "\r\n",
       refusal("'" + std::string(63, 'a') + "'...")},
  };
  run_until_complete([&]() -> Task<void> {
    co_await server.start();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const int before = handled;
      const std::string version = c.head.empty() ? "HTTP/1.0" : "HTTP/1.1";
      // A body that would be echoed, announced as waiting for "100 Continue":
      // the whole answer of a refused request shows that its body was never
      // asked for.
      auto raw = co_await raw_exchange(server.port(), "POST /hello " + version + "\r\n" + c.head +
                                                          "Expect: 100-continue\r\nContent-Length: 5\r\n\r\nhello");
      if (c.answer.empty()) {
        EXPECT_NE(raw.find(version + " 200 OK\r\n"), std::string::npos) << raw;
        EXPECT_TRUE(raw.ends_with("\r\n\r\nhello")) << raw;
        EXPECT_EQ(handled, before + 1);
      } else {
        EXPECT_EQ(raw, c.answer);
        EXPECT_EQ(handled, before);
      }
      EXPECT_EQ(server.body_bytes_held(), 0u);
    }
    co_await server.stop();
  }());
}

// The names served can follow the address the listener got: the decision is
// asked once, with the bound address, before the first request, and its
// answer is what the Host check holds.
TEST(HttpServer, HostNamesDecidedFromTheBoundAddressAreTheOnesServed) {
  Router r;
  r.get("/hello", [](Request&) -> Task<Response> { co_return Response::text("hello"); });
  ServerOptions opts;
  opts.allowed_hosts = {"not-asked"};
  std::vector<std::string> bound;
  opts.hosts_for_address = [&bound](const std::string& address) {
    bound.push_back(address);
    return std::vector<std::string>{"own.name"};
  };
  HttpServer server(std::move(r), opts);
  run_until_complete([&]() -> Task<void> {
    co_await server.start();
    EXPECT_EQ(bound, std::vector<std::string>{"127.0.0.1"});
    auto served = co_await raw_exchange(server.port(), "GET /hello HTTP/1.1\r\nHost: OWN.name:5000\r\n\r\n");
    EXPECT_TRUE(served.ends_with("\r\n\r\nhello")) << served;
    auto refused = co_await raw_exchange(server.port(), "GET /hello HTTP/1.1\r\nHost: not-asked\r\n\r\n");
    EXPECT_NE(refused.find("HTTP/1.1 403 Forbidden\r\n"), std::string::npos) << refused;
    EXPECT_TRUE(refused.ends_with(
        "{\"detail\":\"Host 'not-asked' is not allowed: this server answers only to own.name.\"}"))
        << refused;
    co_await server.stop();
  }());
  EXPECT_EQ(bound.size(), 1u);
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

TEST(HttpServer, ConnectionsOverTheLimitAreRefusedAtOnceAndIdleOnesTimeOut) {
  ServerOptions opts;
  opts.max_connections = 2;
  opts.keep_alive_timeout = 0.3;
  HttpServer server(echo_router(), opts);
  HttpClient client;
  run_until_complete([&]() -> Task<void> {
    co_await server.start();
    auto first = co_await connect_to(server.port());
    auto second = co_await connect_to(server.port());
    EXPECT_TRUE(co_await testing::poll_until([&] { return server.open_connections() == 2; }));

    auto third = co_await connect_to(server.port());
    auto refused = co_await read_until_closed(third, 5.0);
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    EXPECT_NE(refused.find("\r\n\r\n{\"detail\":\"Service Unavailable\"}"), std::string::npos) << refused;
    EXPECT_EQ(server.open_connections(), 2u);

    // The idle ones end after their time-out, and there is room again.
    EXPECT_EQ(co_await read_until_closed(first, 5.0), "");
    EXPECT_EQ(co_await read_until_closed(second, 5.0), "");
    auto served = co_await client.request(get("http://127.0.0.1:" + std::to_string(server.port()) + "/hello"));
    EXPECT_EQ(served.body, "hello");
    co_await server.stop();
  }());
}

TEST(HttpServer, BodiesHeldAtOnceStayWithinTheBudget) {
  ServerOptions opts;
  opts.body_budget = 1000;
  opts.body_limit = 800;
  HttpServer server(echo_router(), opts);
  run_until_complete([&]() -> Task<void> {
    co_await server.start();
    auto post = [](std::size_t length) {
      return "POST /echo/b HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    // A declared length counts in full once its header is in.
    auto slow = co_await connect_to(server.port());
    co_await send_all(slow, post(600) + std::string(10, 'a'));
    EXPECT_TRUE(co_await testing::poll_until([&] { return server.body_bytes_held() == 600; }));

    auto refused = co_await raw_exchange(server.port(), post(600) + std::string(600, 'b'));
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    EXPECT_EQ(count(refused, "HTTP/1.1 "), 1u) << refused;
    auto fits = co_await raw_exchange(server.port(), post(300) + std::string(300, 'c'));
    EXPECT_EQ(fits.rfind("HTTP/1.1 201", 0), 0u) << fits;

    // A chunked body counts the room it grows to.
    std::string chunked = "POST /echo/b HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; ++i) chunked += "c8\r\n" + std::string(200, 'd') + "\r\n";
    chunked += "0\r\n\r\n";
    auto grown = co_await raw_exchange(server.port(), chunked);
    EXPECT_EQ(grown.rfind("HTTP/1.1 503", 0), 0u) << grown;
    EXPECT_TRUE(co_await testing::poll_until([&] { return server.body_bytes_held() == 600; }));

    // The held body ends, and its room is free again.
    co_await send_all(slow, std::string(590, 'a'));
    auto answered = co_await read_until_closed(slow, 0.5);
    EXPECT_EQ(answered.rfind("HTTP/1.1 201", 0), 0u) << answered;
    EXPECT_TRUE(co_await testing::poll_until([&] { return server.body_bytes_held() == 0; }));
    auto later = co_await raw_exchange(server.port(), post(600) + std::string(600, 'b'));
    EXPECT_EQ(later.rfind("HTTP/1.1 201", 0), 0u) << later;
    auto chunked_later = co_await raw_exchange(server.port(), chunked);
    EXPECT_EQ(chunked_later.rfind("HTTP/1.1 201", 0), 0u) << chunked_later;
    co_await server.stop();
  }());
}

TEST(HttpServer, BodyThatStopsArrivingIsEndedByTheIdleTimeOut) {
  ServerOptions opts;
  opts.body_idle_timeout = 0.2;
  opts.request_timeout = 30;
  HttpServer server(echo_router(), opts);
  run_until_complete([&]() -> Task<void> {
    co_await server.start();
    const std::string header = "POST /echo/i HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n";
    auto stalled = co_await connect_to(server.port());
    co_await send_all(stalled, header + "abc");
    EXPECT_EQ(co_await read_until_closed(stalled, 5.0), "");  // closed long before the 30 s bound
    EXPECT_EQ(server.body_bytes_held(), 0u);

    // A body whose bytes keep coming is not cut, however long it takes in all.
    auto trickle = co_await connect_to(server.port());
    co_await send_all(trickle, header);
    for (int i = 0; i < 10; ++i) {
      co_await sleep_for(std::chrono::milliseconds(60));
      co_await send_all(trickle, "x");
    }
    auto answered = co_await read_until_closed(trickle, 0.5);
    EXPECT_EQ(answered.rfind("HTTP/1.1 201", 0), 0u) << answered;
    EXPECT_NE(answered.find("\"body\":\"xxxxxxxxxx\""), std::string::npos) << answered;
    co_await server.stop();
  }());

  // The whole request keeps its own bound.
  opts.request_timeout = 0.3;
  HttpServer bounded(echo_router(), opts);
  run_until_complete([&]() -> Task<void> {
    co_await bounded.start();
    auto trickle = co_await connect_to(bounded.port());
    co_await send_all(trickle, "POST /echo/i HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n");
    boost::system::error_code ec;
    for (int i = 0; i < 20 && !ec; ++i) {
      co_await sleep_for(std::chrono::milliseconds(60));
      auto [wec, n] = co_await asio::async_write(trickle, asio::buffer("x", 1), asio::as_tuple(asio::use_awaitable));
      ec = wec;
    }
    EXPECT_EQ(co_await read_until_closed(trickle, 5.0), "");
    co_await bounded.stop();
  }());
}

// A body that is framed in any other way than by its length or by "chunked"
// alone is refused and never read as a request of its own.
TEST(HttpServer, TransferCodingOtherThanChunkedAloneIsRefused) {
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  auto post = [&](const std::string& fields, const std::string& version = "1.1") {
    return "POST /echo/x HTTP/" + version + "\r\nHost: t\r\n" + fields + "\r\n" + smuggled;
  };
  const Case cases[] = {
      {"gzip", post("Transfer-Encoding: gzip\r\n")},
      {"identity", post("Transfer-Encoding: identity\r\n")},
      {"unknown coding", post("Transfer-Encoding: x-unknown\r\n")},
      {"chunked, then gzip", post("Transfer-Encoding: chunked, gzip\r\n")},
      {"gzip, then chunked", post("Transfer-Encoding: gzip, chunked\r\n")},
      {"gzip and chunked in two fields", post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n")},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n")},
      {"empty coding", post("Transfer-Encoding: \r\n")},
      {"chunked in HTTP/1.0", post("Transfer-Encoding: chunked\r\n", "1.0")},
      {"chunk size that is no number",
       "POST /echo/x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n" + smuggled},
      {"chunk longer than its size",
       "POST /echo/x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n" + smuggled},
      {"chunk without its line end",
       "POST /echo/x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc0\r\n\r\n" + smuggled},
  };
  HttpServer server(echo_router());
  run_until_complete([&]() -> Task<void> {
    co_await server.start();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto got = co_await raw_exchange(server.port(), c.request);
      EXPECT_EQ(got.substr(0, 12).substr(9), "400") << got;
      EXPECT_EQ(count(got, "HTTP/1."), 1u) << got;  // one answer: the body did not run
      EXPECT_EQ(got.find("hello"), std::string::npos) << got;
    }
    // "chunked" alone, in any letter case, is read as usual.
    for (const char* coding : {"chunked", "Chunked"}) {
      auto got = co_await raw_exchange(server.port(), std::string("POST /echo/x HTTP/1.1\r\nHost: t\r\n"
                                                                  "Transfer-Encoding: ") +
                                                          coding + "\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + smuggled);
      EXPECT_EQ(got.rfind("HTTP/1.1 201", 0), 0u) << got;
      EXPECT_NE(got.find("\"body\":\"abc\""), std::string::npos) << got;
      EXPECT_EQ(count(got, "HTTP/1.1 "), 2u) << got;  // and the next request after it
    }
    co_await server.stop();
  }());
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  HttpServer server(echo_router());
  run_until_complete([&]() -> Task<void> {
    co_await server.start();
    auto got = co_await raw_exchange(server.port(),
                                     "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"
                                     "POST /echo/second HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
                                     "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    const auto a = got.find("hello"), b = got.find("\"name\":\"second\""), c = got.find("hello", b);
    EXPECT_NE(a, std::string::npos) << got;
    EXPECT_NE(b, std::string::npos) << got;
    EXPECT_NE(c, std::string::npos) << got;
    EXPECT_LT(a, b);
    EXPECT_EQ(count(got, "HTTP/1.1 "), 3u) << got;
    co_await server.stop();
  }());
}

// The bytes on the wire: common answers in every framing, and an answer with
// a length of its own, which the library's serializer corrects.
TEST(HttpServer, WritesAnswersByteForByte) {
  Router router = echo_router();
  router.get("/own-length", [](Request&) -> Task<Response> {
    Response r = Response::text("body");
    r.headers.add("Content-Length", "99");
    co_return r;
  });
  HttpServer server(std::move(router));
  run_until_complete([&]() -> Task<void> {
    co_await server.start();
    auto got = co_await raw_exchange(server.port(),
                                     "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                                     "HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n"
                                     "GET /own-length HTTP/1.1\r\nHost: t\r\n\r\n"
                                     "GET /missing HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got,
              "HTTP/1.0 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n"
              "Content-Length: 5\r\n\r\nhello"
              "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\n"
              "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n\r\nbody"
              "HTTP/1.1 404 Not Found\r\ncontent-type: application/json\r\nConnection: close\r\n"
              "Content-Length: 22\r\n\r\n{\"detail\":\"Not Found\"}");
    co_await server.stop();
  }());
}

// Whatever one request throws ends that request or its connection only: a
// failed allocation or a foreign exception in a handler is answered 500, an
// answer that cannot be written ends its connection, and the server serves on.
TEST(HttpServer, ExceptionInOneConnectionEndsOnlyThatConnection) {
  Router router = echo_router();
  router.get("/alloc", [](Request&) -> Task<Response> {
    throw std::bad_alloc();
    co_return Response::text("unreachable");
  });
  router.get("/foreign", [](Request&) -> Task<Response> {
    throw 42;
    co_return Response::text("unreachable");
  });
  router.get("/unwritable", [](Request&) -> Task<Response> {
    Response r = Response::text("never sent");
    r.status = 1000;  // no status line can carry it: the write throws
    co_return r;
  });
  HttpServer server(std::move(router));
  run_until_complete([&]() -> Task<void> {
    co_await server.start();
    for (const char* path : {"/alloc", "/foreign"}) {
      auto got = co_await raw_exchange(server.port(),
                                       std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(got.rfind("HTTP/1.1 500 ", 0), 0u) << path << ": " << got;
    }
    auto unwritable = co_await raw_exchange(server.port(), "GET /unwritable HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(unwritable, "");  // the connection ended without an answer
    EXPECT_TRUE(co_await testing::poll_until([&] { return server.open_connections() == 0; }));

    auto after = co_await raw_exchange(server.port(), "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_NE(after.find("\r\n\r\nhello"), std::string::npos) << after;
    co_await server.stop();
  }());
}


// Sends `bytes` on a new connection, ending the sending side afterwards when
// `end_sending`, and answers what the server sends until it closes ("(still
// open)" after `bound` seconds). A write the server cuts short is no failure:
// it may close once it has answered.
Task<std::string> send_and_read(std::uint16_t port, std::string bytes, bool end_sending, double bound = 10.0) {
  auto connecting = connect_to(port);
  tcp::socket s = co_await std::move(connecting);
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)wn;
  boost::system::error_code ec;
  if (!wec && end_sending) s.shutdown(tcp::socket::shutdown_send, ec);
  auto reading = read_until_closed(s, bound);
  co_return co_await std::move(reading);
}

const std::string CHUNKED_POST = "POST /echo/x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";

// Whatever a client sends outside a body counts toward the header limit, and
// no line of it makes the server wait: each row is answered at once (the
// server's own idle bounds are far beyond the test's), its connection closed
// and counted out, nothing of it held.
TEST(HttpServer, EveryByteOutsideTheBodyCountsTowardTheHeaderLimit) {
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    bool end_sending = true;    // false: the client keeps its side open
    bool within_wide = false;   // within the wide server's header limit (so not sent to it)
  };
  const std::string huge(1024 * 1024, 'e');
  std::string many_extensions = CHUNKED_POST;
  for (int i = 0; i < 100; ++i) many_extensions += "1;ext=" + std::string(200, 'x') + "\r\na\r\n";
  many_extensions += "0\r\n\r\n";
  std::string many_trailer_fields = CHUNKED_POST + "2\r\n{}\r\n0\r\n";
  for (int i = 0; i < 4000; ++i) many_trailer_fields += "t" + std::to_string(i) + ": v\r\n";
  many_trailer_fields += "\r\n";
  const Case cases[] = {
      {"a trailer field of 64 KiB", CHUNKED_POST + "2\r\n{}\r\n0\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
       "431"},
      {"a trailer that never ends", CHUNKED_POST + "2\r\n{}\r\n0\r\nX-Big: " + huge, "431", false},
      {"a chunk extension that never ends", CHUNKED_POST + "2;" + huge, "431", false},
      {"chunk extensions past the limit together", many_extensions, "431", true, true},
      {"a trailer of many fields", many_trailer_fields, "431", true, true},
      {"a header field longer than a field can hold",
       "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(70 * 1024, 'h') + "\r\n\r\n", "431"},
      {"chunk lines ended by a line feed alone", CHUNKED_POST + "5\nabcde\n0\n\n", "400", false},
      {"a chunk data end by a line feed alone", CHUNKED_POST + "5\r\nabcde\n0\r\n\r\n", "400", false},
      {"a trailer line ended by a line feed alone", CHUNKED_POST + "2\r\n{}\r\n0\r\nX-T: v\n\r\n", "400", false},
  };
  ServerOptions opts;
  opts.keep_alive_timeout = 600;
  opts.body_idle_timeout = 600;
  opts.request_timeout = 600;
  HttpServer server(echo_router(), opts);
  // With this limit the parser meets a field beyond 64 KiB, more than a
  // field can hold: what it throws is answered too.
  ServerOptions wide = opts;
  wide.header_limit = 256 * 1024;
  HttpServer wide_server(echo_router(), wide);
  run_until_complete([&]() -> Task<void> {
    co_await server.start();
    co_await wide_server.start();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      for (HttpServer* s : {&server, &wide_server}) {
        if (s == &wide_server && c.within_wide) continue;
        auto got = co_await send_and_read(s->port(), c.request, c.end_sending);
        EXPECT_EQ(got.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << got.substr(0, 200);
        EXPECT_EQ(count(got, "HTTP/1.1 "), 1u) << got.substr(0, 200);
        EXPECT_TRUE(co_await testing::poll_until([&] { return s->open_connections() == 0; }));
        EXPECT_EQ(s->body_bytes_held(), 0u);
      }
    }

    // A trailer that fits is read and dropped: its fields never reach the
    // request as headers, and the next request on the connection is served.
    auto trailed = co_await send_and_read(server.port(),
                                          CHUNKED_POST + "2\r\n{}\r\n0\r\nX-Custom: smuggled\r\n\r\n" +
                                              "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                                          true);
    EXPECT_EQ(trailed.rfind("HTTP/1.1 201", 0), 0u) << trailed;
    EXPECT_NE(trailed.find("\"header\":\"-\""), std::string::npos) << trailed;
    EXPECT_NE(trailed.find("\"body\":\"{}\""), std::string::npos) << trailed;
    EXPECT_EQ(count(trailed, "HTTP/1.1 "), 2u) << trailed;

    // Nor does a trailer speak for the connection: one that says "close"
    // after a header that does not leave it open for the next request.
    auto trailed_close = co_await send_and_read(server.port(),
                                                CHUNKED_POST + "2\r\n{}\r\n0\r\nConnection: close\r\n\r\n" +
                                                    "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                                                true);
    EXPECT_EQ(trailed_close.rfind("HTTP/1.1 201", 0), 0u) << trailed_close;
    EXPECT_EQ(count(trailed_close, "HTTP/1.1 "), 2u) << trailed_close;
    EXPECT_NE(trailed_close.find("\r\n\r\nhello"), std::string::npos) << trailed_close;

    // While a trailer arrives, what the connection holds of it stays within
    // its read buffer's bound.
    auto slow = co_await connect_to(server.port());
    co_await send_all(slow, CHUNKED_POST + "2\r\n{}\r\n0\r\nX-Big: " + std::string(12 * 1024, 'a'));
    EXPECT_TRUE(co_await testing::poll_until([&] { return server.read_bytes_held() >= 12 * 1024; }));
    EXPECT_LE(server.read_bytes_held(), opts.header_limit);
    co_await send_all(slow, std::string(8 * 1024, 'a'));
    auto refused = co_await read_until_closed(slow, 10.0);
    EXPECT_EQ(refused.rfind("HTTP/1.1 431", 0), 0u) << refused.substr(0, 200);
    EXPECT_TRUE(co_await testing::poll_until([&] { return server.open_connections() == 0; }));
    EXPECT_EQ(server.read_bytes_held(), 0u);
    co_await server.stop();
    co_await wide_server.stop();
  }());
}

// Requests that fault, each left by its client without reading an answer,
// cost nothing once they have ended: far more of them than the connection
// limit leave no connection counted, and a new one is served.
TEST(HttpServer, FaultedRequestsLeaveNoConnectionCounted) {
  ServerOptions opts;
  opts.max_connections = 4;
  HttpServer server(echo_router(), opts);
  const std::string faulty = CHUNKED_POST + "2\r\n{}\r\n0\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
  run_until_complete([&]() -> Task<void> {
    co_await server.start();
    for (int i = 0; i < 12; ++i) {
      auto s = co_await connect_to(server.port());
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(faulty), asio::as_tuple(asio::use_awaitable));
      (void)wec;
      (void)wn;
      s.close();
      EXPECT_TRUE(co_await testing::poll_until([&] { return server.open_connections() == 0; })) << i;
    }
    auto health = co_await raw_exchange(server.port(), "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_NE(health.find("\r\n\r\nhello"), std::string::npos) << health;
    EXPECT_EQ(server.body_bytes_held(), 0u);
    co_await server.stop();
  }());
}

// The log lines of the run as "LEVEL message".
struct LogLines {
  struct Plain : platform::Formatter {
    std::string format(const platform::LogRecord& r) const override { return r.levelname() + " " + r.message(); }
  };
  std::ostringstream out;
  LogLines() {
    auto h = std::make_shared<platform::Handler>(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    h->set_formatter(std::make_shared<Plain>());
    platform::clear_root_handlers();
    platform::add_root_handler(h);
  }
  ~LogLines() { platform::clear_root_handlers(); }
};

// An error that escapes a completion of one connection's work (not the
// handler's own code, which answers 500) never reaches the loop: it is logged
// as a fault naming that connection, which is closed and counted out, and
// the server serves on.
TEST(HttpServer, ErrorEscapingACompletionEndsItsConnectionAlone) {
  Router router = echo_router();
  router.get("/escape", [](Request&) -> Task<Response> {
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [] { throw std::runtime_error("thrown in a completion"); });
    co_await asio::post(ex, asio::use_awaitable);  // after the throwing one has run
    co_return Response::text("never sent");
  });
  HttpServer server(std::move(router));
  LogLines logs;
  run_until_complete([&]() -> Task<void> {
    co_await server.start();
    auto bystander = co_await connect_to(server.port());
    auto faulty = co_await connect_to(server.port());
    co_await send_all(faulty, "GET /escape HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(co_await read_until_closed(faulty, 10.0), "");
    EXPECT_TRUE(co_await testing::poll_until([&] { return server.open_connections() == 1; }));

    co_await send_all(bystander, "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    auto served = co_await read_until_closed(bystander, 10.0);
    EXPECT_NE(served.find("\r\n\r\nhello"), std::string::npos) << served;
    co_await server.stop();
  }());
  const std::string port = std::to_string(server.port());
  const std::string lines = logs.out.str();
  // The second connection accepted is the faulty one.
  EXPECT_NE(lines.find("ERROR Fault in connection #2 from 127.0.0.1:"), std::string::npos) << lines;
  EXPECT_NE(lines.find(": thrown in a completion; closing it\n"), std::string::npos) << lines;
}

}  // namespace
}  // namespace quillmoor::platform::net

// The HTTP server: one raw request (any bytes) on a loopback connection to a
// server with a few routes, answered with a well-formed status line or a
// closed connection; after it, /healthz must still answer.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // Asio's coroutine frames under g++ 12

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <memory>
#include <optional>

#include "fuzz/fuzz.hpp"
#include "platform/loop.hpp"
#include "platform/net/server.hpp"
#include "platform/testing/temp_dir.hpp"

namespace asio = boost::asio;
namespace net = quillmoor::platform::net;
using quillmoor::platform::Task;
using tcp = asio::ip::tcp;

namespace {

net::Router routes(const std::filesystem::path& files) {
  net::Router r;
  r.get("/healthz", [](net::Request&) -> Task<net::Response> {
    co_return net::Response::json({{"status", "ok"}});
  });
  r.post("/echo/{name}", [](net::Request& req) -> Task<net::Response> {
    net::Json out = net::Json::object();
    out["name"] = req.path_param("name");
    out["q"] = req.query_all("q");
    out["header"] = req.header("x-custom").value_or("");
    out["body"] = req.json();
    co_return net::Response::json(out, 201);
  });
  r.put("/items/{id}/{rest:path}", [](net::Request& req) -> Task<net::Response> {
    co_return net::Response::text(req.path_param("id") + "|" + req.path_param("rest") + "|" + req.body);
  });
  r.mount_static("/static", files);
  return r;
}

struct Fixture {
  quillmoor::platform::testing::TempDir dir{"quillmoor-fuzz-"};
  std::unique_ptr<net::HttpServer> server;
  Fixture() {
    dir.write("a.txt", "static file");
    net::ServerOptions o;
    o.body_limit = 64 * 1024;
    o.keep_alive_timeout = 1.0;
    o.request_timeout = 2.0;
    server = std::make_unique<net::HttpServer>(routes(dir.path()), o);
    quillmoor::platform::run_until_complete(server->start());
  }
};

// Sends the bytes, ends the sending side and reads until the server closes.
Task<std::string> exchange(std::uint16_t port, std::string bytes) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)wn;
  boost::system::error_code ec;
  if (!wec) s.shutdown(tcp::socket::shutdown_send, ec);
  std::string out;
  char buf[4096];
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf, n);
    if (rec) break;
  }
  co_return out;
}

// The exchange, or nothing when it takes longer than the server's own bounds allow.
Task<std::optional<std::string>> bounded_exchange(std::uint16_t port, std::string bytes) {
  using namespace asio::experimental::awaitable_operators;
  auto op = exchange(port, std::move(bytes)) || quillmoor::platform::real_sleep_seconds(6.0);
  auto result = co_await std::move(op);
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return std::nullopt;
}

// "HTTP/1.x NNN " (an HTTP/1.0 request is answered in its own version).
bool status_line(std::string_view a) {
  return a.size() >= 13 && (a.starts_with("HTTP/1.1 ") || a.starts_with("HTTP/1.0 ")) &&
         std::isdigit(static_cast<unsigned char>(a[9])) && std::isdigit(static_cast<unsigned char>(a[10])) &&
         std::isdigit(static_cast<unsigned char>(a[11])) && a[12] == ' ';
}

}  // namespace

FUZZ_TARGET(http_request) {
  static const bool quiet = (quillmoor::fuzz::quiet_logs(), true);
  (void)quiet;
  static Fixture fixture;
  const std::uint16_t port = fixture.server->port();
  auto answer = quillmoor::platform::run_until_complete(
      bounded_exchange(port, std::string(quillmoor::fuzz::as_text(data, size))));
  FUZZ_CHECK(answer.has_value());  // the server ends every connection within its time-outs
  FUZZ_CHECK(answer->empty() || status_line(*answer));
  auto health = quillmoor::platform::run_until_complete(
      bounded_exchange(port, "GET /healthz HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n"));
  FUZZ_CHECK(health.has_value());
  FUZZ_CHECK(health->starts_with("HTTP/1.1 200 "));
  FUZZ_CHECK(health->find("{\"status\": \"ok\"}") != std::string::npos || health->find("{\"status\":\"ok\"}") != std::string::npos);
  return 0;
}

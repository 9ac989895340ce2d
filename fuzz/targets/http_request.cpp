// The HTTP server with the application's own routes: the router that the
// program's assembly builds over the real alert service and strategy runner
// (paper mode, the state in a temporary folder), every outside service a
// fake peer on 127.0.0.1 that knows one market and answers 404 to anything
// else. One raw request (any bytes) on a loopback connection is answered
// with a well-formed status line or a closed connection; after it the server
// holds nothing of it (no connection open, no byte of a body or of a read
// buffer), /healthz still answers, and the stored state holds no number that
// is not finite. The header limit is small here, so that inputs of the
// fuzzer's usual lengths reach past it with headers, chunk extensions and
// trailers.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/config.hpp"
#include "app/main/main.hpp"
#include "app/state/state.hpp"
#include "fuzz/fuzz.hpp"
#include "platform/loop.hpp"
#include "platform/net/server.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/poll.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/value/json.hpp"

namespace asio = boost::asio;
namespace net = quillmoor::platform::net;
namespace app = quillmoor::app;
using quillmoor::platform::Task;
using tcp = asio::ip::tcp;

namespace {

// The seeds of fuzz/corpus/http_request/ carry these.
constexpr const char* MANAGEMENT_KEY = "fuzz-key";
constexpr const char* ALERT_SECRET = "fuzz-secret";
// The seeds long-trailer, long-extension and many-fields reach past it.
constexpr std::size_t HEADER_LIMIT = 1024;

struct Fixture {
  quillmoor::platform::testing::TempDir dir{"quillmoor-fuzz-"};
  quillmoor::platform::testing::FakeHttpServer outside;  // every outside service
  app::Settings settings;
  std::unique_ptr<app::Application> application;
  std::unique_ptr<net::HttpServer> server;

  Fixture() {
    // The stores' relative paths and the user data folder lie in the folder.
    std::filesystem::current_path(dir.path());
    ::setenv("QUILLMOOR_USER_DATA_DIR", (dir / "userdata").c_str(), 1);
    ::setenv("QUILLMOOR_USE_USER_DATA_DIR", "1", 1);
    dir.write("app/static/a.txt", "static file");

    // The metadata search finds "will-it-rain", so alerts reach the paper account.
    outside.route("GET", "/markets",
                  quillmoor::platform::testing::FakeResponse::json(
                      R"([{"slug": "will-it-rain", "question": "Will it rain?", "outcomes": ["Yes", "No"],)"
                      R"( "clobTokenIds": ["1", "2"], "outcomePrices": ["0.4", "0.6"]}])"));
    const std::string base = outside.url("");
    settings.log_level = "CRITICAL";
    settings.dry_run = true;
    settings.management_api_key = MANAGEMENT_KEY;
    settings.alert_secret = ALERT_SECRET;
    settings.state_path = "data/state.json";
    settings.trading_history_path = "data/trading_history.json";
    settings.ziva_host = base;
    settings.ziva_meta_host = base;
    settings.ziva_data_host = base;
    settings.ziva_relayer_host = base;
    settings.ziva_ws_host = base + "/ws/market";
    settings.pusd_rpc_endpoints = {base};
    settings.release_feed_url = base + "/releases/latest";
    settings.openrouter_base_url = base;
    settings.telegram_api_base_url = base;
    settings.news_aggregator_base_url = base;

    // The program's own wiring (the strategy runner behind its routes), over
    // the folder's static files; nothing is started.
    app::AssemblyOptions options = app::default_assembly_options();
    options.installation_root = dir.path();
    application = app::load_application(settings, options);
    quillmoor::fuzz::quiet_logs();  // after the assembly, which sets the log level up

    net::ServerOptions o;
    o.keep_alive_timeout = 1.0;
    o.body_idle_timeout = 1.0;
    o.request_timeout = 2.0;
    o.header_limit = HEADER_LIMIT;
    server = std::make_unique<net::HttpServer>(application->router, o);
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

// The exchange, or nothing when it takes longer than the server's own bounds
// and the outside peers' answers allow.
Task<std::optional<std::string>> bounded_exchange(std::uint16_t port, std::string bytes) {
  using namespace asio::experimental::awaitable_operators;
  auto op = exchange(port, std::move(bytes)) || quillmoor::platform::real_sleep_seconds(10.0);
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
  static Fixture fixture;
  const std::uint16_t port = fixture.server->port();
  auto answer = quillmoor::platform::run_until_complete(
      bounded_exchange(port, std::string(quillmoor::fuzz::as_text(data, size))));
  FUZZ_CHECK(answer.has_value());  // every connection ends within the bounds
  FUZZ_CHECK(answer->empty() || status_line(*answer));
  // The server has counted the connection out and let go of what it read.
  const bool ended = quillmoor::platform::run_until_complete(
      quillmoor::platform::testing::poll_until([&] { return fixture.server->open_connections() == 0; }));
  FUZZ_CHECK(ended);
  FUZZ_CHECK(fixture.server->body_bytes_held() == 0);
  FUZZ_CHECK(fixture.server->read_bytes_held() == 0);
  auto health = quillmoor::platform::run_until_complete(
      bounded_exchange(port, "GET /healthz HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n"));
  FUZZ_CHECK(health.has_value());
  FUZZ_CHECK(health->starts_with("HTTP/1.1 200 "));
  FUZZ_CHECK(health->ends_with("{\"status\":\"ok\"}"));
  // Whatever came in, no amount in the state became a number that is not one.
  FUZZ_CHECK(!quillmoor::platform::value::find_non_finite(fixture.application->state_store->_read()));
  return 0;
}

// The client's opening of a websocket connection: resolve, connect, TLS,
// opening handshake.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/loop.hpp"
#include "platform/net/errors.hpp"
#include "platform/net/ws_stream_beast.hpp"

namespace quillmoor::platform::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::exception_ptr failure(const beast::error_code& ec, const char* what, const std::string& where) {
  if (ec == beast::error::timeout)
    return std::make_exception_ptr(ConnectTimeout(std::string("Timed out ") + what + where));
  return std::make_exception_ptr(ConnectError(std::string("Failed ") + what + ": " + ec.message() + where));
}

// Runs `op` (an awaitable of a tuple whose first element is the error) and
// calls `cancel` if it is still running at `deadline`; a failure after that
// reads as beast::error::timeout.
template <class Op>
Task<typename Op::value_type> within(asio::steady_timer& guard, std::chrono::steady_clock::time_point deadline, Op op,
                                     std::function<void()> cancel) {
  // Shared by the timer handler and the waiting coroutine, because the handler may run after
  // within() has returned.
  struct Watch {
    bool running = true;
    bool expired = false;
    std::function<void()> cancel;
  };
  auto watch = std::make_shared<Watch>();
  watch->cancel = std::move(cancel);
  guard.expires_at(deadline);
  guard.async_wait([watch](const beast::error_code& ec) {
    // Cancelling the timer cannot recall a handler already queued without an error; running then
    // stops it from calling cancel, which may refer to objects that are gone.
    if (ec || !watch->running) return;
    watch->expired = true;
    watch->cancel();
  });
  auto result = co_await std::move(op);
  watch->running = false;
  guard.cancel();
  // Only a failed operation is rewritten: one that succeeds just as the deadline passes keeps its
  // result.
  if (watch->expired && std::get<0>(result)) std::get<0>(result) = beast::error::timeout;
  co_return result;
}

}  // namespace

Task<std::unique_ptr<WsStream>> ws_connect(const WsTarget& t, const WebSocketOptions& opts) {
  auto ex = co_await asio::this_coro::executor;
  const auto where = " (" + t.origin + ")";
  // One deadline for the whole opening, not one per step: with open_timeout 10, a lookup of 3 s
  // leaves 7 s for the rest.
  const auto deadline = std::chrono::steady_clock::now() + to_duration(opts.open_timeout);
  asio::steady_timer guard(ex);

  std::shared_ptr<ssl::context> ctx;
  if (t.tls) {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_verify_mode(ssl::verify_peer);
    if (opts.ca_pem.empty()) {
      ctx->set_default_verify_paths();
    } else {
      beast::error_code cec;
      ctx->add_certificate_authority(asio::buffer(opts.ca_pem), cec);
      if (cec) throw ConnectError("Invalid CA certificate for the websocket" + where);
    }
  }

  tcp::resolver resolver(ex);
  auto resolving =
      within(guard, deadline, resolver.async_resolve(t.host, t.port, use_tuple), [&] { resolver.cancel(); });
  auto [rec, results] = co_await std::move(resolving);
  if (rec == beast::error::timeout) throw ConnectTimeout("Timed out resolving the websocket host" + where);
  if (rec) throw ConnectError("Could not resolve the websocket host: " + rec.message() + where);

  tcp::socket sock(ex);
  // The deadline covers all resolved addresses together, as async_connect() tries them in turn.
  auto connecting = within(guard, deadline, asio::async_connect(sock, results, use_tuple), [&] {
    beast::error_code ignored;
    sock.close(ignored);
  });
  auto [cec, ep] = co_await std::move(connecting);
  if (cec) std::rethrow_exception(failure(cec, "connecting", where));
  // A failure to set the option costs only latency, so the error is dropped.
  beast::error_code nd;
  sock.set_option(tcp::no_delay(true), nd);

  auto opened =
      BeastWsStream::make(t.tls ? AnyStream::tls(std::move(sock), ctx) : AnyStream::plain(std::move(sock)));
  auto& ws = opened->ws();
  auto& transport = ws.next_layer();
  if (t.tls) {
    beast::error_code not_ip;
    asio::ip::make_address(t.host, not_ip);
    // Server name indication carries names only, never an address.
    if (not_ip && !transport.set_server_name(t.host)) {
      transport.close();
      throw ConnectError("Failed setting the TLS server name" + where);
    }
    // verify_peer alone accepts a certificate for any host from a known authority; the name check
    // has to be in place before the handshake.
    transport.verify_host(t.host);
    auto shaking = within(guard, deadline, transport.async_handshake(beast::role_type::client, use_tuple),
                          [&] { transport.close(); });
    auto [hec] = co_await std::move(shaking);
    if (hec) {
      transport.close();
      std::rethrow_exception(failure(hec, "the TLS handshake", where));
    }
  }

  // The earlier steps may have used up the budget, so the floor of one tick keeps the time-out
  // positive.
  auto remaining = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(1));
  websocket::stream_base::timeout to{};
  // Beast times this step itself, so within() is not needed; its expiry is the same
  // beast::error::timeout that failure() turns into ConnectTimeout.
  to.handshake_timeout = remaining;
  // Keep-alive belongs to the ping loop, so a connection that is merely quiet must not be cut by
  // Beast's own timers.
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  ws.set_option(to);
  ws.read_message_max(opts.max_message_size);
  ws.auto_fragment(false);
  if (opts.compression) {
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    ws.set_option(pmd);
  }
  // The stream keeps the decorator, so it holds its own copy of the headers instead of a reference
  // to opts.
  Headers headers = opts.headers;
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  auto handshaking = ws.async_handshake(res, t.host_header, t.target, use_tuple);
  auto [wec] = co_await std::move(handshaking);
  if (wec) {
    transport.close();
    // Tested before the category, since upgrade_declined belongs to the same one and would lose
    // its status text.
    if (wec == websocket::error::upgrade_declined)
      throw RemoteProtocolError("Websocket handshake refused with status " + std::to_string(res.result_int()) + where);
    if (wec.category() == websocket::make_error_code(websocket::error::closed).category())
      throw RemoteProtocolError("Invalid websocket handshake answer" + where);
    std::rethrow_exception(failure(wec, "the websocket handshake", where));
  }
  // The closing handshake is bounded by the close time-out from here on.
  to.handshake_timeout = to_duration(opts.close_timeout);
  // set_option() copied the earlier values, so changing them has no effect until they are set
  // again.
  ws.set_option(to);
  co_return opened;
}

}  // namespace quillmoor::platform::net::detail

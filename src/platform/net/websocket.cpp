#include "platform/net/websocket.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <deque>

#include "platform/async_mutex.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/net/errors.hpp"

namespace quillmoor::platform::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Logger& log() { return get_logger("platform.net.websocket"); }

// Wakes every coroutine waiting on it (a timer used as an event).
struct Event {
  explicit Event(const asio::any_io_executor& ex) : timer(ex) { timer.expires_at(asio::steady_timer::time_point::max()); }
  asio::steady_timer timer;
  void notify() { timer.cancel(); }
  // Waits for the next notify(); a cancellation of the caller throws.
  // The timer never expires, so waiters only ever end through notify();
  // several may wait at once.
  Task<void> wait() {
    co_await timer.async_wait(use_tuple);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
};

struct StreamBase {
  virtual ~StreamBase() = default;
  virtual Task<beast::error_code> read(beast::flat_buffer& buf) = 0;
  virtual bool got_binary() const = 0;
  virtual Task<beast::error_code> write(const std::string& text) = 0;
  virtual Task<beast::error_code> ping(std::string payload) = 0;  // by value: kept in the frame
  virtual Task<beast::error_code> close(const websocket::close_reason& cr) = 0;
  virtual websocket::close_reason reason() const = 0;
  virtual void drop() = 0;
};

template <class WS>
struct Stream final : StreamBase {
  template <class... A>
  explicit Stream(std::shared_ptr<ssl::context> c, A&&... a) : ctx(std::move(c)), ws(std::forward<A>(a)...) {}
  std::shared_ptr<ssl::context> ctx;  // outlives the stream that uses it
  WS ws;

  Task<beast::error_code> read(beast::flat_buffer& buf) override {
    auto [ec, n] = co_await ws.async_read(buf, use_tuple);
    co_return ec;
  }
  bool got_binary() const override { return ws.got_binary(); }
  Task<beast::error_code> write(const std::string& text) override {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
    co_return ec;
  }
  Task<beast::error_code> ping(std::string payload) override {
    auto [ec] = co_await ws.async_ping(websocket::ping_data(payload.c_str()), use_tuple);
    co_return ec;
  }
  Task<beast::error_code> close(const websocket::close_reason& cr) override {
    auto [ec] = co_await ws.async_close(cr, use_tuple);
    co_return ec;
  }
  websocket::close_reason reason() const override { return ws.reason(); }
  void drop() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).close();
  }
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query
  std::string host_header;
  std::string origin;  // scheme://host:port, for error texts
};

Target parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw ConnectError("Invalid websocket address");
  Target t;
  std::string scheme(parsed->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    throw ConnectError("Unsupported websocket scheme " + scheme);
  }
  t.host = parsed->host_name().empty() ? std::string(parsed->encoded_host()) : std::string(parsed->host_name());
  if (parsed->host_type() == boost::urls::host_type::ipv6) t.host = parsed->host_ipv6_address().to_string();
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  std::string path(parsed->encoded_path());
  if (path.empty()) path = "/";
  t.target = path;
  if (parsed->has_query()) t.target += "?" + std::string(parsed->encoded_query());
  t.host_header = std::string(parsed->encoded_host_and_port());
  t.origin = scheme + "://" + std::string(parsed->encoded_host()) + ":" + t.port;
  return t;
}

template <class WS>
void set_ws_options(WS& ws, const WebSocketOptions& opts) {
  ws.read_message_max(opts.max_message_size);
  ws.auto_fragment(false);
  if (opts.compression) {
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    ws.set_option(pmd);
  }
  Headers headers = opts.headers;
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
}

std::string describe(const beast::error_code& ec) { return ec.message(); }

}  // namespace

WebSocketClosed::WebSocketClosed(int code, std::string reason)
    : platform::Error("websocket closed with code " + std::to_string(code) + (reason.empty() ? "" : ": " + reason)),
      code_(code),
      reason_(std::move(reason)) {}

struct WebSocketClient::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor e, WebSocketOptions o)
      : ex(e), opts(std::move(o)), msg_event(e), space_event(e), pong_event(e), end_event(e), ping_timer(e) {}

  asio::any_io_executor ex;
  WebSocketOptions opts;
  std::unique_ptr<StreamBase> stream;
  std::deque<WebSocketMessage> queue;
  std::optional<WebSocketClosed> ended;
  bool reader_done = false;
  bool ping_timed_out = false;
  bool closing = false;
  std::uint64_t pongs = 0;
  Event msg_event;    // a message was queued or the connection ended
  Event space_event;  // recv() took a message
  Event pong_event;   // a pong arrived
  Event end_event;    // the read loop has ended
  asio::steady_timer ping_timer;
  AsyncMutex write_mu;

  void end(int code, std::string reason) {
    if (!ended) ended.emplace(code, std::move(reason));
  }

  // The read loop: all frames go through it, so control frames are answered
  // and pongs seen even while the caller is busy.
  static Task<void> read_loop(std::shared_ptr<State> self) {
    for (;;) {
      while (self->queue.size() >= std::max<std::size_t>(1, self->opts.max_queue) && !self->ended)
        co_await self->space_event.wait();
      beast::flat_buffer buf;
      auto ec = co_await self->stream->read(buf);
      if (ec) {
        if (self->ping_timed_out) {
          self->end(1011, "keepalive ping timeout");
        } else if (ec == websocket::error::closed) {
          auto cr = self->stream->reason();
          self->end(cr.code == websocket::close_code::none ? 1005 : static_cast<int>(cr.code),
                    std::string(cr.reason.c_str()));
        } else if (ec == websocket::error::message_too_big) {
          self->end(1009, "message too big");
        } else {
          self->end(1006, "");
        }
        break;
      }
      self->queue.push_back({beast::buffers_to_string(buf.data()), self->stream->got_binary()});
      self->msg_event.notify();
    }
    self->reader_done = true;
    self->stream->drop();
    self->ping_timer.cancel();
    self->msg_event.notify();
    self->pong_event.notify();
    self->end_event.notify();
  }

  static Task<void> ping_loop(std::shared_ptr<State> self) {
    std::uint64_t n = 0;
    while (!self->ended) {
      self->ping_timer.expires_after(to_duration(*self->opts.ping_interval));
      co_await self->ping_timer.async_wait(use_tuple);
      if (self->ended || self->closing) break;
      auto before = self->pongs;
      beast::error_code ec;
      {
        // A ping is a write: never at the same time as a send or the close.
        auto guard = co_await self->write_mu.scoped_lock();
        if (self->ended || self->closing) break;
        auto pinging = self->stream->ping(std::to_string(++n));
        ec = co_await std::move(pinging);
      }
      if (ec || self->ended) break;
      if (!self->opts.ping_timeout) continue;
      auto deadline = std::chrono::steady_clock::now() + to_duration(*self->opts.ping_timeout);
      asio::steady_timer guard(self->ex);
      while (self->pongs == before && !self->ended && std::chrono::steady_clock::now() < deadline) {
        // Woken by a pong, the end of the connection or the deadline.
        guard.expires_at(deadline);
        guard.async_wait([self](const beast::error_code& ec) {
          if (!ec) self->pong_event.notify();
        });
        co_await self->pong_event.wait();
        guard.cancel();
      }
      if (self->ended) break;
      if (self->pongs == before) {
        log().warning("Websocket pong not received within {} s; dropping the connection", *self->opts.ping_timeout);
        self->ping_timed_out = true;
        self->stream->drop();
        break;
      }
    }
  }
};

WebSocketClient::WebSocketClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

WebSocketClient::~WebSocketClient() {
  if (state_ && state_->stream && !state_->reader_done) {
    state_->end(1006, "");
    state_->stream->drop();
  }
}

bool WebSocketClient::is_open() const { return !state_->ended && !state_->reader_done; }

std::optional<WebSocketClosed> WebSocketClient::closed() const { return state_->ended; }

Task<std::unique_ptr<WebSocketClient>> WebSocketClient::connect(std::string url, WebSocketOptions options) {
  auto ex = co_await asio::this_coro::executor;
  const Target t = parse_target(url);
  const auto where = " (" + t.origin + ")";
  auto state = std::make_shared<State>(ex, std::move(options));
  const auto& opts = state->opts;
  const auto deadline = std::chrono::steady_clock::now() + to_duration(opts.open_timeout);

  tcp::resolver resolver(ex);
  asio::steady_timer resolve_guard(ex, deadline);
  resolve_guard.async_wait([&resolver](const beast::error_code& ec) {
    if (!ec) resolver.cancel();
  });
  auto [rec, resolved] = co_await resolver.async_resolve(t.host, t.port, use_tuple);
  // A plain variable: clang 14 cannot capture a structured binding in the lambda below.
  const auto results = resolved;
  resolve_guard.cancel();
  if (rec == asio::error::operation_aborted) throw ConnectTimeout("Timed out resolving the websocket host" + where);
  if (rec) throw ConnectError("Could not resolve the websocket host: " + describe(rec) + where);

  auto fail = [&](const beast::error_code& ec, const char* what) -> std::exception_ptr {
    if (ec == beast::error::timeout) return std::make_exception_ptr(ConnectTimeout(std::string("Timed out ") + what + where));
    return std::make_exception_ptr(ConnectError(std::string("Failed ") + what + ": " + describe(ec) + where));
  };

  auto handshake = [&](auto& ws) -> Task<std::exception_ptr> {
    auto& lowest = beast::get_lowest_layer(ws);
    lowest.expires_at(deadline);
    auto [cec, ep] = co_await lowest.async_connect(results, use_tuple);
    if (cec) co_return fail(cec, "connecting");
    beast::error_code nd;
    lowest.socket().set_option(tcp::no_delay(true), nd);
    if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, TlsWs>) {
      beast::error_code not_ip;
      asio::ip::make_address(t.host, not_ip);
      // Server name indication carries names only, never an address.
      if (not_ip && !SSL_set_tlsext_host_name(ws.next_layer().native_handle(), t.host.c_str()))
        co_return std::make_exception_ptr(ConnectError("Failed setting the TLS server name" + where));
      ws.next_layer().set_verify_callback(ssl::host_name_verification(t.host));
      auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
      if (hec) co_return fail(hec, "the TLS handshake");
    }
    lowest.expires_never();
    auto remaining = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(1));
    websocket::stream_base::timeout to{};
    to.handshake_timeout = remaining;
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws.set_option(to);
    set_ws_options(ws, opts);
    websocket::response_type res;
    auto [wec] = co_await ws.async_handshake(res, t.host_header, t.target, use_tuple);
    if (wec) {
      if (wec == websocket::error::upgrade_declined)
        co_return std::make_exception_ptr(RemoteProtocolError(
            "Websocket handshake refused with status " + std::to_string(res.result_int()) + where));
      if (wec.category() == websocket::make_error_code(websocket::error::closed).category())
        co_return std::make_exception_ptr(RemoteProtocolError("Invalid websocket handshake answer" + where));
      co_return fail(wec, "the websocket handshake");
    }
    to.handshake_timeout = to_duration(opts.close_timeout);
    ws.set_option(to);
    ws.control_callback([weak = std::weak_ptr<State>(state)](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      if (auto s = weak.lock()) {
        ++s->pongs;
        s->pong_event.notify();
      }
    });
    co_return nullptr;
  };

  std::exception_ptr error;
  if (t.tls) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_verify_mode(ssl::verify_peer);
    if (opts.ca_pem.empty()) {
      ctx->set_default_verify_paths();
    } else {
      beast::error_code cec;
      ctx->add_certificate_authority(asio::buffer(opts.ca_pem), cec);
      if (cec) throw ConnectError("Invalid CA certificate for the websocket" + where);
    }
    auto s = std::make_unique<Stream<TlsWs>>(ctx, ex, *ctx);
    error = co_await handshake(s->ws);
    state->stream = std::move(s);
  } else {
    auto s = std::make_unique<Stream<PlainWs>>(nullptr, ex);
    error = co_await handshake(s->ws);
    state->stream = std::move(s);
  }
  if (error) {
    state->stream->drop();
    std::rethrow_exception(error);
  }

  asio::co_spawn(ex, State::read_loop(state), asio::detached);
  if (state->opts.ping_interval) asio::co_spawn(ex, State::ping_loop(state), asio::detached);
  co_return std::unique_ptr<WebSocketClient>(new WebSocketClient(state));
}

Task<void> WebSocketClient::send(std::string text) {
  auto self = state_;
  if (self->ended) throw *self->ended;
  auto guard = co_await self->write_mu.scoped_lock();
  if (self->ended) throw *self->ended;
  auto ec = co_await self->stream->write(text);
  if (ec) {
    // The read loop sees the same end and records how it went.
    self->stream->drop();
    while (!self->reader_done) co_await self->end_event.wait();
    if (self->ended) throw *self->ended;
    throw WebSocketClosed(1006, "");
  }
}

Task<WebSocketMessage> WebSocketClient::recv() {
  auto self = state_;
  while (self->queue.empty()) {
    if (self->reader_done) throw self->ended ? *self->ended : WebSocketClosed(1006, "");
    co_await self->msg_event.wait();
  }
  WebSocketMessage m = std::move(self->queue.front());
  self->queue.pop_front();
  self->space_event.notify();
  co_return m;
}

Task<void> WebSocketClient::close(int code, std::string reason) {
  auto self = state_;
  if (self->reader_done || self->closing) {
    while (!self->reader_done) co_await self->end_event.wait();
    co_return;
  }
  self->closing = true;
  websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
  {
    auto guard = co_await self->write_mu.scoped_lock();
    if (!self->reader_done) {
      auto ec = co_await self->stream->close(cr);
      if (ec) self->stream->drop();
    }
  }
  // Our own close ends the read loop; a code the peer echoed or none at all
  // both count as the code we closed with.
  self->end(code, reason);
  self->stream->drop();
  while (!self->reader_done) co_await self->end_event.wait();
}

}  // namespace quillmoor::platform::net

#include "platform/testing/fake_ws_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/loop.hpp"
#include "platform/testing/tls_cert.hpp"

namespace quillmoor::platform::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct ConnBase {
  virtual ~ConnBase() = default;
  virtual void push(WsAction a) = 0;
};

}  // namespace

struct FakeWebSocketServer::Impl {
  explicit Impl(Options o) : opts(o), acceptor(ioc) {
    if (opts.tls) {
      ctx.emplace(ssl::context::tls_server);
      const auto& cert = loopback_certificate();
      ctx->use_certificate_chain(asio::buffer(cert.cert_pem));
      ctx->use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
  }

  template <class WS>
  struct Conn : ConnBase, std::enable_shared_from_this<Conn<WS>> {
    template <class... A>
    explicit Conn(Impl* s, A&&... a) : self(s), ws(std::forward<A>(a)...), wake(ws.get_executor()) {
      wake.expires_at(asio::steady_timer::time_point::max());
    }
    Impl* self;
    WS ws;
    asio::steady_timer wake;
    std::deque<WsAction> out;
    bool done = false;

    void push(WsAction a) override {
      out.push_back(std::move(a));
      wake.cancel();
    }
    void finish() {
      done = true;
      wake.cancel();
    }

    static awaitable<void> writer(std::shared_ptr<Conn> c) {
      while (!c->done) {
        if (c->out.empty()) {
          co_await c->wake.async_wait(use_tuple);
          continue;
        }
        WsAction a = std::move(c->out.front());
        c->out.pop_front();
        beast::error_code ec;
        switch (a.kind) {
          case WsAction::Kind::Text:
          case WsAction::Kind::Binary: {
            c->ws.text(a.kind == WsAction::Kind::Text);
            auto [wec, n] = co_await c->ws.async_write(asio::buffer(a.data), use_tuple);
            ec = wec;
            break;
          }
          case WsAction::Kind::Close: {
            websocket::close_reason cr;
            if (a.code != 0) cr = websocket::close_reason(static_cast<websocket::close_code>(a.code), a.data);
            co_await c->ws.async_close(cr, use_tuple);
            c->finish();
            break;
          }
          case WsAction::Kind::Drop: {
            beast::error_code sec;
            beast::get_lowest_layer(c->ws).socket().shutdown(tcp::socket::shutdown_both, sec);
            beast::get_lowest_layer(c->ws).close();
            c->finish();
            break;
          }
          case WsAction::Kind::Sleep:
            break;
        }
        if (ec) c->finish();
      }
    }

    static awaitable<void> reader(std::shared_ptr<Conn> c, bool reading, bool echo) {
      if (!reading) {
        // Read nothing (and so answer no ping) until the connection is done.
        while (!c->done) co_await c->wake.async_wait(use_tuple);
        co_return;
      }
      for (;;) {
        beast::flat_buffer buf;
        auto [ec, n] = co_await c->ws.async_read(buf, use_tuple);
        if (ec) {
          if (ec == websocket::error::closed) c->self->record_close(static_cast<int>(c->ws.reason().code));
          c->finish();
          co_return;
        }
        std::string msg = beast::buffers_to_string(buf.data());
        if (echo) c->push(c->ws.got_text() ? WsAction::text(msg) : WsAction::binary(msg));
        c->self->record_message(std::move(msg));
      }
    }

    static awaitable<void> script(std::shared_ptr<Conn> c, std::vector<WsAction> actions) {
      for (auto& a : actions) {
        if (c->done) co_return;
        if (a.kind == WsAction::Kind::Sleep) {
          asio::steady_timer t(c->ws.get_executor(), to_duration(a.seconds));
          co_await t.async_wait(use_tuple);
        } else {
          c->push(std::move(a));
        }
      }
    }
  };

  template <class WS>
  static awaitable<void> serve(Impl* self, std::shared_ptr<Conn<WS>> c) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(c->ws.next_layer(), buf, req, use_tuple);
    if (rec) co_return;
    net::Headers headers;
    for (const auto& f : req) headers.add(std::string(f.name_string()), std::string(f.value()));
    websocket::permessage_deflate pmd;
    pmd.server_enable = true;
    c->ws.set_option(pmd);
    c->ws.control_callback([self](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) {
        std::lock_guard lk(self->mu);
        ++self->pings;
      }
    });
    auto [aec] = co_await c->ws.async_accept(req, use_tuple);
    if (aec) co_return;
    std::vector<WsAction> script;
    bool reading, echo;
    {
      std::lock_guard lk(self->mu);
      self->targets.emplace_back(req.target());
      self->headers.push_back(std::move(headers));
      ++self->connections;
      script = self->script;
      reading = self->reading;
      echo = self->echo;
      self->cv.notify_all();
    }
    self->conns.push_back(c);
    asio::co_spawn(self->ioc, Conn<WS>::writer(c), asio::detached);
    asio::co_spawn(self->ioc, Conn<WS>::reader(c, reading, echo), asio::detached);
    asio::co_spawn(self->ioc, Conn<WS>::script(c, std::move(script)), asio::detached);
  }

  static awaitable<void> accept_loop(Impl* self) {
    for (;;) {
      auto [ec, sock] = co_await self->acceptor.async_accept(use_tuple);
      if (ec) co_return;
      if (!self->opts.tls) {
        using WS = websocket::stream<beast::tcp_stream>;
        auto c = std::make_shared<Conn<WS>>(self, std::move(sock));
        asio::co_spawn(self->ioc, serve<WS>(self, c), asio::detached);
      } else {
        using WS = websocket::stream<ssl::stream<beast::tcp_stream>>;
        auto c = std::make_shared<Conn<WS>>(self, std::move(sock), *self->ctx);
        asio::co_spawn(
            self->ioc,
            [self, c]() -> awaitable<void> {
              auto [hec] = co_await c->ws.next_layer().async_handshake(ssl::stream_base::server, use_tuple);
              if (hec) co_return;
              co_await serve<WS>(self, c);
            },
            asio::detached);
      }
    }
  }

  void record_message(std::string m) {
    std::lock_guard lk(mu);
    received.push_back(std::move(m));
    cv.notify_all();
  }
  void record_close(int code) {
    std::lock_guard lk(mu);
    close_codes.push_back(code);
    cv.notify_all();
  }

  // Declared first so that they outlive the io_context's coroutine frames.
  Options opts;
  std::optional<ssl::context> ctx;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> received;
  std::vector<int> close_codes;
  std::vector<std::string> targets;
  std::vector<net::Headers> headers;
  std::size_t connections = 0;
  std::size_t pings = 0;
  std::vector<WsAction> script;
  bool reading = true;
  bool echo = true;
  std::list<std::weak_ptr<ConnBase>> conns;  // ioc thread only

  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::thread thread;
};

FakeWebSocketServer::FakeWebSocketServer() : FakeWebSocketServer(Options{}) {}

FakeWebSocketServer::FakeWebSocketServer(Options options) : impl_(std::make_shared<Impl>(options)) {
  asio::co_spawn(impl_->ioc, Impl::accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([i = impl_.get()] { i->ioc.run(); });
}

FakeWebSocketServer::~FakeWebSocketServer() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t FakeWebSocketServer::port() const { return impl_->port; }

std::string FakeWebSocketServer::url(std::string_view path) const {
  return std::string(impl_->opts.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) +
         std::string(path);
}

const std::string& FakeWebSocketServer::ca_pem() const { return loopback_certificate().cert_pem; }

void FakeWebSocketServer::on_connect(std::vector<WsAction> script) {
  std::lock_guard lk(impl_->mu);
  impl_->script = std::move(script);
}

void FakeWebSocketServer::set_echo(bool echo) {
  std::lock_guard lk(impl_->mu);
  impl_->echo = echo;
}

void FakeWebSocketServer::set_reading(bool reading) {
  std::lock_guard lk(impl_->mu);
  impl_->reading = reading;
}

void FakeWebSocketServer::send_all(WsAction action) {
  asio::post(impl_->ioc, [i = impl_.get(), action] {
    for (auto& w : i->conns)
      if (auto c = w.lock()) c->push(action);
  });
}

std::vector<std::string> FakeWebSocketServer::received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->received;
}

std::size_t FakeWebSocketServer::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}

std::size_t FakeWebSocketServer::pings_received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->pings;
}

std::vector<int> FakeWebSocketServer::client_close_codes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->close_codes;
}

std::vector<std::string> FakeWebSocketServer::targets() const {
  std::lock_guard lk(impl_->mu);
  return impl_->targets;
}

std::vector<net::Headers> FakeWebSocketServer::handshake_headers() const {
  std::lock_guard lk(impl_->mu);
  return impl_->headers;
}

bool FakeWebSocketServer::wait_for_received(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, bound, [&] { return impl_->received.size() >= n; });
}

bool FakeWebSocketServer::wait_for_connections(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, bound, [&] { return impl_->connections >= n; });
}

bool FakeWebSocketServer::wait_for_client_close(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, bound, [&] { return impl_->close_codes.size() >= n; });
}

}  // namespace quillmoor::platform::testing

/*
 * Runs a websocket server on a loopback port with one io_context thread, while the test's thread
 * scripts it and inspects what clients sent. accept_loop starts serve for each socket; serve does
 * the handshakes, copies the current script and switches, and spawns a writer, a reader and a
 * script coroutine that share one Conn. Outgoing actions pass through the Conn's queue, which the
 * writer empties. Records and settings cross threads under mu, with cv waking the wait_for calls;
 * queues and the connection list stay on the io_context thread, so send_all posts to it.
 */
#include "platform/testing/fake_ws_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "platform/loop.hpp"
#include "platform/net/any_stream.hpp"
#include "platform/net/ws_stream.hpp"
#include "platform/testing/tls_cert.hpp"

namespace quillmoor::platform::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using net::detail::AnyStream;
using net::detail::WsStream;

namespace {

// Completions hand their error back as a tuple element. Without this, wake.cancel() would throw
// operation_aborted out of the waiting coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct FakeWebSocketServer::Impl {
  explicit Impl(Options o) : opts(o), acceptor(ioc) {
    if (opts.tls) ctx = loopback_server_context();
    // Port 0 lets the system pick a free port, so the number is known only after bind and is read
    // back below.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
  }

  // One open connection. Its coroutines each hold a shared_ptr to it, so it lives until the last
  // of them ends. It has no lock: its members are touched on the io_context thread alone.
  struct Conn {
    Conn(Impl* s, std::unique_ptr<WsStream> w, const asio::any_io_executor& ex) : self(s), ws(std::move(w)), wake(ex) {
      // The timer is used as a signal: it is not meant to expire, and cancel() wakes whoever waits
      // on it.
      wake.expires_at(asio::steady_timer::time_point::max());
    }
    Impl* self;
    std::unique_ptr<WsStream> ws;
    asio::steady_timer wake;
    std::deque<WsAction> out;
    bool done = false;

    // A cancel() that finds the writer busy is not lost, because the writer looks at the queue
    // again before it waits.
    void push(WsAction a) {
      out.push_back(std::move(a));
      wake.cancel();
    }
    void finish() {
      done = true;
      wake.cancel();
    }

    // The one coroutine that calls write, close and drop, so actions leave one at a time in push
    // order. Once done is set, what is still queued is thrown away.
    static awaitable<void> writer(std::shared_ptr<Conn> c) {
      while (!c->done) {
        if (c->out.empty()) {
          co_await c->wake.async_wait(use_tuple);
          continue;
        }
        WsAction a = std::move(c->out.front());
        c->out.pop_front();
        switch (a.kind) {
          case WsAction::Kind::Text:
          case WsAction::Kind::Binary: {
            auto writing = c->ws->write(a.data, a.kind == WsAction::Kind::Binary);
            if (co_await std::move(writing) != WsStream::Status::Ok) c->finish();
            break;
          }
          case WsAction::Kind::Close: {
            auto closing = c->ws->close(a.code, a.data);
            co_await std::move(closing);
            c->finish();
            break;
          }
          case WsAction::Kind::Drop:
            c->ws->drop();
            c->finish();
            break;
          // Pauses happen in script(), so a Sleep that arrives through send_all has no effect.
          case WsAction::Kind::Sleep:
            break;
        }
      }
    }

    static awaitable<void> reader(std::shared_ptr<Conn> c, bool reading, bool echo) {
      if (!reading) {
        // Read nothing (and so answer no ping) until the connection is done.
        while (!c->done) co_await c->wake.async_wait(use_tuple);
        co_return;
      }
      for (;;) {
        std::string msg;
        bool binary = false;
        auto receiving = c->ws->read(msg, binary);
        const auto status = co_await std::move(receiving);
        if (status != WsStream::Status::Ok) {
          // Only status Closed adds to close_codes; a read that fails otherwise ends the
          // connection unrecorded.
          if (status == WsStream::Status::Closed) c->self->record_close(c->ws->close_code());
          c->finish();
          co_return;
        }
        // The echo copies msg, so it must come before record_message moves it away.
        if (echo) c->push(binary ? WsAction::binary(msg) : WsAction::text(msg));
        c->self->record_message(std::move(msg));
      }
    }

    static awaitable<void> script(std::shared_ptr<Conn> c, std::vector<WsAction> actions) {
      for (auto& a : actions) {
        if (c->done) co_return;
        if (a.kind == WsAction::Kind::Sleep) {
          // A timer of its own, since each push() cancels wake and would cut the pause short.
          // Pausing here also leaves the writer free to send echoes meanwhile.
          asio::steady_timer t(c->wake.get_executor(), to_duration(a.seconds));
          co_await t.async_wait(use_tuple);
        } else {
          c->push(std::move(a));
        }
      }
    }
  };

  static awaitable<void> serve(Impl* self, AnyStream stream) {
    auto ex = stream.get_executor();
    auto shaking = stream.async_handshake(AnyStream::Role::server, use_tuple);
    auto [hec] = co_await std::move(shaking);
    // A client that fails either handshake is given up before it is counted, so connections holds
    // completed openings only.
    if (hec) co_return;
    net::detail::WsOpening opening;
    auto accepting = net::detail::ws_accept(std::move(stream), opening);
    auto ws = co_await std::move(accepting);
    if (!ws) co_return;
    ws->on_control([self](WsStream::Control kind) {
      if (kind != WsStream::Control::Ping) return;
      std::lock_guard lk(self->mu);
      ++self->pings;
    });
    std::vector<WsAction> script;
    bool reading, echo;
    {
      // The copy fixes this connection's behaviour; later on_connect, set_echo or set_reading
      // calls reach only new ones. Waiters are notified before conns has the connection, yet a
      // send_all made on waking still finds it: that is posted to this thread, and serve does not
      // suspend before the push_back.
      std::lock_guard lk(self->mu);
      self->targets.push_back(std::move(opening.target));
      self->headers.push_back(std::move(opening.headers));
      ++self->connections;
      script = self->script;
      reading = self->reading;
      echo = self->echo;
      self->cv.notify_all();
    }
    auto c = std::make_shared<Conn>(self, std::move(ws), ex);
    self->conns.push_back(c);
    asio::co_spawn(self->ioc, Conn::writer(c), asio::detached);
    asio::co_spawn(self->ioc, Conn::reader(c, reading, echo), asio::detached);
    asio::co_spawn(self->ioc, Conn::script(c, std::move(script)), asio::detached);
  }

  // Ends at the first accept error. Serving in a separate coroutine keeps a slow handshake from
  // holding up the next accept.
  static awaitable<void> accept_loop(Impl* self) {
    for (;;) {
      auto [ec, sock] = co_await self->acceptor.async_accept(use_tuple);
      if (ec) co_return;
      auto stream = self->ctx ? AnyStream::tls(std::move(sock), self->ctx) : AnyStream::plain(std::move(sock));
      asio::co_spawn(self->ioc, serve(self, std::move(stream)), asio::detached);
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
  std::shared_ptr<boost::asio::ssl::context> ctx;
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
  // Weak, so that the list does not keep ended connections alive; send_all skips those whose
  // lock() is null.
  std::list<std::weak_ptr<Conn>> conns;  // ioc thread only

  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::thread thread;
};

FakeWebSocketServer::FakeWebSocketServer() : FakeWebSocketServer(Options{}) {}

// The accept loop is queued before the thread starts, as run() returns at once when it has no
// work. Clients can connect as soon as this returns, because Impl's constructor already listens.
FakeWebSocketServer::FakeWebSocketServer(Options options) : impl_(std::make_shared<Impl>(options)) {
  asio::co_spawn(impl_->ioc, Impl::accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([i = impl_.get()] { i->ioc.run(); });
}

FakeWebSocketServer::~FakeWebSocketServer() {
  // Does not wait for open connections; coroutines still suspended are destroyed with the
  // io_context. The join must come before impl_ is released, because the thread uses a raw pointer
  // to it.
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

// Returns without waiting for the send. Each connection gets its own copy of the action, queued
// behind what it already has to send.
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

// n counts from the server's start, not from this call, so a total already reached returns true at
// once.
bool FakeWebSocketServer::wait_for_received(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, bound, [&] { return impl_->received.size() >= n; });
}

bool FakeWebSocketServer::wait_for_connections(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, bound, [&] { return impl_->connections >= n; });
}

// Connections opened with reading off never add a close code, so they do not count towards n.
bool FakeWebSocketServer::wait_for_client_close(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, bound, [&] { return impl_->close_codes.size() >= n; });
}

}  // namespace quillmoor::platform::testing

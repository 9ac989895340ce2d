#include "platform/testing/fake_http_server.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/loop.hpp"
#include "platform/testing/tls_cert.hpp"

namespace quillmoor::platform::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

awaitable<void> sleep_forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(use_tuple);
}

}  // namespace

FakeResponse FakeResponse::json(std::string body, int status) {
  FakeResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::text(std::string body, int status) {
  FakeResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::redirect(std::string location, int status) {
  FakeResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

struct FakeHttpServer::Impl {
  struct Script {
    std::vector<FakeResponse> responses;
    std::size_t next = 0;
  };

  explicit Impl(Options o) : opts(o), work(asio::make_work_guard(ioc)), acceptor(ioc) {
    if (opts.tls) {
      ctx.emplace(ssl::context::tls_server);
      const auto& cert = loopback_certificate();
      ctx->use_certificate_chain(asio::buffer(cert.cert_pem));
      ctx->use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
      SSL_CTX_set_alpn_select_cb(ctx->native_handle(), &Impl::select_alpn, this);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
  }

  static int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                         unsigned int inlen, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    static const unsigned char with_h2[] = "\x02h2\x08http/1.1";
    static const unsigned char without_h2[] = "\x08http/1.1";
    const unsigned char* ours = self->opts.http2 ? with_h2 : without_h2;
    unsigned ours_len = self->opts.http2 ? sizeof(with_h2) - 1 : sizeof(without_h2) - 1;
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, ours, ours_len, in, inlen) != OPENSSL_NPN_NEGOTIATED)
      return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  void start() {
    asio::co_spawn(ioc, accept_loop(this), asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }

  void stop() {
    ioc.stop();
    if (thread.joinable()) thread.join();
  }

  FakeResponse next_response(const std::string& method, const std::string& path) {
    std::lock_guard lk(mu);
    auto it = routes.find({method, path});
    if (it == routes.end() || it->second.responses.empty()) return FakeResponse::text("Not Found", 404);
    auto& s = it->second;
    auto& r = s.responses[std::min(s.next, s.responses.size() - 1)];
    ++s.next;
    return r;
  }

  std::size_t record(RecordedRequest r) {
    std::lock_guard lk(mu);
    requests.push_back(std::move(r));
    cv.notify_all();
    return requests.size() - 1;
  }

  void mark_left(std::size_t index) {
    std::lock_guard lk(mu);
    requests[index].client_left = true;
    cv.notify_all();
  }

  static awaitable<void> accept_loop(Impl* self) {
    for (;;) {
      auto [ec, sock] = co_await self->acceptor.async_accept(use_tuple);
      if (ec) co_return;
      std::size_t n;
      {
        std::lock_guard lk(self->mu);
        n = ++self->connections;
      }
      asio::co_spawn(self->ioc, connection(self, std::move(sock), n), asio::detached);
    }
  }

  static awaitable<void> connection(Impl* self, tcp::socket sock, std::size_t n) {
    if (!self->opts.tls) {
      beast::tcp_stream stream(std::move(sock));
      co_await http1(self, stream, n);
      co_return;
    }
    ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *self->ctx);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
    if (len == 2 && proto[0] == 'h' && proto[1] == '2')
      co_await h2(self, stream, n);
    else
      co_await http1(self, stream, n);
  }

  template <class Stream>
  static awaitable<void> http1(Impl* self, Stream& stream, std::size_t conn) {
    using namespace asio::experimental::awaitable_operators;
    constexpr bool plain = std::is_same_v<Stream, beast::tcp_stream>;
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(1024 * 1024);
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, use_tuple);
      if (hec) co_return;
      auto& head = parser.get();
      RecordedRequest rec;
      rec.method = std::string(head.method_string());
      rec.target = std::string(head.target());
      auto q = rec.target.find('?');
      rec.path = rec.target.substr(0, q);
      if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
      for (const auto& f : head) rec.headers.add(std::string(f.name_string()), std::string(f.value()));
      rec.protocol = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
      rec.connection = conn;
      FakeResponse fr = self->next_response(rec.method, rec.path);
      if (fr.stall) {
        self->record(std::move(rec));
        co_await sleep_forever();
        co_return;
      }
      auto [bec, bn] = co_await http::async_read(stream, buf, parser, use_tuple);
      if (bec) co_return;
      rec.body = parser.get().body();
      const bool keep_alive = parser.get().keep_alive();
      const unsigned version = parser.get().version();
      auto index = self->record(std::move(rec));

      if (fr.delay > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, to_duration(fr.delay));
        if constexpr (plain) {
          auto& sock = beast::get_lowest_layer(stream).socket();
          auto waiting = timer.async_wait(use_tuple);
          auto reading = sock.async_wait(tcp::socket::wait_read, use_tuple);
          auto racing = std::move(waiting) || std::move(reading);
          auto first = co_await std::move(racing);
          if (first.index() == 1) {
            char c;
            beast::error_code pec;
            auto got = sock.receive(asio::buffer(&c, 1), tcp::socket::message_peek, pec);
            if (pec || got == 0) {
              self->mark_left(index);
              co_return;
            }
            co_await timer.async_wait(use_tuple);
          }
        } else {
          co_await timer.async_wait(use_tuple);
        }
      }
      if (fr.drop) {
        beast::error_code ec;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(stream).close();
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(fr.status), version};
      for (const auto& [k, v] : fr.headers) res.insert(k, v);
      res.body() = fr.body;
      res.keep_alive(keep_alive);
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
      if (wec || !keep_alive) co_return;
    }
  }

  template <class Stream>
  static awaitable<bool> write_frame(Stream& stream, unsigned char type, unsigned char flags, std::uint32_t id,
                                     std::string_view payload) {
    std::string f;
    f += static_cast<char>((payload.size() >> 16) & 0xff);
    f += static_cast<char>((payload.size() >> 8) & 0xff);
    f += static_cast<char>(payload.size() & 0xff);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    f += static_cast<char>((id >> 24) & 0x7f);
    f += static_cast<char>((id >> 16) & 0xff);
    f += static_cast<char>((id >> 8) & 0xff);
    f += static_cast<char>(id & 0xff);
    f.append(payload);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(f), use_tuple);
    co_return !ec;
  }

  // Just enough HTTP/2 to answer: settings and pings are acknowledged, and
  // every request (a stream whose headers or data end it) gets h2_response.
  template <class Stream>
  static awaitable<void> h2(Impl* self, Stream& stream, std::size_t conn) {
    static constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    std::string preface(PREFACE.size(), '\0');
    auto [pec, pn] = co_await asio::async_read(stream, asio::buffer(preface), use_tuple);
    if (pec || preface != PREFACE) co_return;
    if (!co_await write_frame(stream, 0x4, 0, 0, "")) co_return;
    for (;;) {
      unsigned char hdr[9];
      auto [hec, hn] = co_await asio::async_read(stream, asio::buffer(hdr), use_tuple);
      if (hec) co_return;
      std::size_t len = (std::size_t(hdr[0]) << 16) | (std::size_t(hdr[1]) << 8) | hdr[2];
      unsigned char type = hdr[3], flags = hdr[4];
      std::uint32_t id = (std::uint32_t(hdr[5] & 0x7f) << 24) | (std::uint32_t(hdr[6]) << 16) |
                         (std::uint32_t(hdr[7]) << 8) | hdr[8];
      std::string payload(len, '\0');
      if (len) {
        auto [rec, rn] = co_await asio::async_read(stream, asio::buffer(payload), use_tuple);
        if (rec) co_return;
      }
      bool ok = true;
      if (type == 0x4 && !(flags & 0x1)) {
        ok = co_await write_frame(stream, 0x4, 0x1, 0, "");
      } else if (type == 0x6 && !(flags & 0x1)) {
        ok = co_await write_frame(stream, 0x6, 0x1, 0, payload);
      } else if ((type == 0x1 || type == 0x0) && (flags & 0x1)) {
        ok = co_await h2_answer(self, stream, conn, id);
      } else if (type == 0x7) {
        co_return;
      }
      if (!ok) co_return;
    }
  }

  template <class Stream>
  static awaitable<bool> h2_answer(Impl* self, Stream& stream, std::size_t conn, std::uint32_t id) {
    FakeResponse fr;
    {
      std::lock_guard lk(self->mu);
      fr = self->h2_response;
    }
    RecordedRequest rec;
    rec.protocol = "HTTP/2";
    rec.connection = conn;
    self->record(std::move(rec));
    if (fr.delay > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, to_duration(fr.delay));
      co_await t.async_wait(use_tuple);
    }
    // HPACK, no indexing and no Huffman coding: ":status" by its static
    // index 8, other fields as literal names (lower case, short).
    std::string block;
    std::string status = std::to_string(fr.status);
    block += '\x08';
    block += static_cast<char>(status.size());
    block += status;
    for (const auto& [k, v] : fr.headers) {
      std::string name = k;
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      block += '\x00';
      block += static_cast<char>(name.size() & 0x7f);
      block += name;
      block += static_cast<char>(v.size() & 0x7f);
      block += v;
    }
    if (fr.body.empty()) co_return co_await write_frame(stream, 0x1, 0x5, id, block);
    if (!co_await write_frame(stream, 0x1, 0x4, id, block)) co_return false;
    std::string_view body = fr.body;
    while (!body.empty()) {
      auto chunk = body.substr(0, 16384);
      body.remove_prefix(chunk.size());
      if (!co_await write_frame(stream, 0x0, body.empty() ? 0x1 : 0x0, id, chunk)) co_return false;
    }
    co_return true;
  }

  // Coroutine frames still in the io_context hold raw pointers to this
  // object and TLS streams that use `ctx`: both outlive `ioc`.
  Options opts;
  std::optional<ssl::context> ctx;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, Script> routes;
  FakeResponse h2_response;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(Options{}) {}

FakeHttpServer::FakeHttpServer(Options options) : impl_(std::make_shared<Impl>(options)) { impl_->start(); }

FakeHttpServer::~FakeHttpServer() { impl_->stop(); }

std::uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::url(std::string_view path) const {
  return std::string(impl_->opts.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) +
         std::string(path);
}

const std::string& FakeHttpServer::ca_pem() const { return loopback_certificate().cert_pem; }

void FakeHttpServer::route(std::string method, std::string path, FakeResponse response) {
  route(std::move(method), std::move(path), std::vector<FakeResponse>{std::move(response)});
}

void FakeHttpServer::route(std::string method, std::string path, std::vector<FakeResponse> responses) {
  std::lock_guard lk(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = Impl::Script{std::move(responses), 0};
}

void FakeHttpServer::set_h2_response(FakeResponse response) {
  std::lock_guard lk(impl_->mu);
  impl_->h2_response = std::move(response);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

std::size_t FakeHttpServer::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}

bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, bound, [&] { return impl_->requests.size() >= n; });
}

bool FakeHttpServer::wait_for_client_left(std::size_t index, std::chrono::milliseconds bound) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, bound,
                            [&] { return impl_->requests.size() > index && impl_->requests[index].client_left; });
}

// ------------------------------------------------------------------ SilentServer

struct SilentServer::Impl {
  Impl() : acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acceptor.local_endpoint().port();
  }
  static awaitable<void> accept_loop(Impl* self) {
    for (;;) {
      auto [ec, sock] = co_await self->acceptor.async_accept(use_tuple);
      if (ec) co_return;
      std::lock_guard lk(self->mu);
      self->sockets.push_back(std::move(sock));
    }
  }
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<tcp::socket> sockets;
};

SilentServer::SilentServer() : impl_(std::make_shared<Impl>()) {
  asio::co_spawn(impl_->ioc, Impl::accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([i = impl_.get()] { i->ioc.run(); });
}

SilentServer::~SilentServer() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t SilentServer::port() const { return impl_->port; }

std::size_t SilentServer::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sockets.size();
}

std::uint16_t closed_port() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = a.local_endpoint().port();
  a.close();
  return port;
}

}  // namespace quillmoor::platform::testing

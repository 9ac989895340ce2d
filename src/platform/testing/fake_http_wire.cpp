// FakeHttpServer: the wire. The listener and the connections run on the
// peer's own thread and ask the script (fake_http_server.cpp) what to answer;
// HTTP/1.1 over plain TCP or TLS, and just enough HTTP/2 to answer.
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <future>
#include <limits>
#include <sstream>
#include <thread>

#include "platform/loop.hpp"
#include "platform/net/any_stream.hpp"
#include "platform/net/router.hpp"
#include "platform/testing/fake_http_internal.hpp"
#include "platform/testing/tls_cert.hpp"

namespace quillmoor::platform::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using net::detail::AnyStream;

namespace {

// Accepts loopback connections and answers their requests as the script decides. One coroutine
// accepts; every connection then runs in a coroutine of its own, which shakes hands and serves
// HTTP/1 requests in turn or HTTP/2 frames until an error or a close ends it. While the loop runs,
// connections are handled on its thread, so other threads post their work there: run_on to refuse
// or accept connections, the script's wake-up callback to release a held request. With use_tuple,
// asynchronous steps return their error as a value, so a failed read or write ends in a plain
// return. SilentServer is separate: it accepts sockets and merely keeps them.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Runs `f` on the thread of `ioc` and returns once it has run there (its
// exception rethrown here).
template <class F>
void run_on(asio::io_context& ioc, F f) {
  // The posted lambda can capture by reference because this frame waits below until it has run. So
  // the loop must be running, and a call from the loop's own thread would wait for itself forever.
  std::promise<void> done;
  asio::post(ioc, [&] {
    try {
      f();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}

}  // namespace

namespace detail {

namespace {

// One open connection (the peer's thread only).
struct Conn {
  // The timer takes its executor from the stream member, not from the moved-from argument, so
  // stream must stay declared before wake. With its expiry at the maximum, a wait on wake ends by
  // cancel alone.
  explicit Conn(AnyStream s) : stream(std::move(s)), wake(std::make_shared<asio::steady_timer>(stream.get_executor())) {
    wake->expires_at(asio::steady_timer::time_point::max());
  }
  AnyStream stream;
  // Shared, since a release callback posted to the loop may still hold the timer after this
  // connection has gone.
  std::shared_ptr<asio::steady_timer> wake;  // cancelled by a release and by the peer's close
  bool closed = false;                       // closed by the peer (refuse_connections)

  // The flag is set before the cancel, so a coroutine woken by it finds closed already true and
  // can tell the peer's close from a release or from the client leaving.
  void close() {
    closed = true;
    stream.close();
    wake->cancel();
  }
};

}  // namespace

struct HttpWire::Impl {
  Impl(HttpScript& s, FakeHttpServer::Options o) : script(s), opts(o), work(asio::make_work_guard(ioc)), acceptor(ioc) {
    if (opts.tls) {
      ctx = loopback_server_context();
      SSL_CTX_set_alpn_select_cb(ctx->native_handle(), &Impl::select_alpn, this);
    }
    // Listening before the thread starts means that port is set when the constructor returns, and
    // that nothing else touches the acceptor meanwhile.
    listen(0);
    thread = std::thread([this] { ioc.run(); });
  }

  // Stopping leaves unfinished coroutines suspended; their frames are destroyed later, with ioc.
  // The join comes first so that no coroutine can still be calling the script when its held
  // requests are dropped.
  ~Impl() {
    ioc.stop();
    thread.join();
    // A held request's wake-up timer belongs to this loop, but the script
    // (which outlives the wire) keeps it: drop it before the loop goes.
    script.forget_all();
  }

  static int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                         unsigned int inlen, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    // ALPN lists put a length byte before each name, so with_h2 is 1+2+1+8 = 12 bytes; sizeof
    // counts the closing NUL too, hence the -1 below. The arrays are static because the chosen
    // name is handed back as a pointer that must outlive this call.
    static const unsigned char with_h2[] = "\x02h2\x08http/1.1";
    static const unsigned char without_h2[] = "\x08http/1.1";
    const unsigned char* ours = self->opts.http2 ? with_h2 : without_h2;
    unsigned ours_len = self->opts.http2 ? sizeof(with_h2) - 1 : sizeof(without_h2) - 1;
    unsigned char* chosen = nullptr;
    // Our list comes first, so our order decides: a client offering both names gets h2 when http2
    // is on. Without a common name the handshake goes on with no protocol selected, and
    // connection() then serves HTTP/1.
    if (SSL_select_next_proto(&chosen, outlen, ours, ours_len, in, inlen) != OPENSSL_NPN_NEGOTIATED)
      return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  // Listens on `at` (0: any free port) and accepts on the peer's thread.
  void listen(std::uint16_t at) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), at);
    acceptor.open(ep.protocol());
    // Lets accept_connections() bind the same port again while connections closed earlier still
    // linger in the system.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    // Read back because binding to 0 lets the system choose. The number survives closing the
    // acceptor, which is how a later listen finds the same port.
    port = acceptor.local_endpoint().port();
    asio::co_spawn(ioc, accept_loop(this), asio::detached);
  }

  static awaitable<void> accept_loop(Impl* self) {
    for (;;) {
      auto [ec, sock] = co_await self->acceptor.async_accept(use_tuple);
      // Closing the acceptor ends this loop through the error; listen() spawns a new one.
      if (ec) co_return;
      // Counted before the handshake, so a client whose TLS handshake fails still uses up a
      // connection number.
      const std::size_t n = self->script.new_connection();
      auto stream = self->ctx ? AnyStream::tls(std::move(sock), self->ctx) : AnyStream::plain(std::move(sock));
      asio::co_spawn(self->ioc, connection(self, std::move(stream), n), asio::detached);
    }
  }

  static awaitable<void> connection(Impl* self, AnyStream stream, std::size_t n) {
    Conn c(std::move(stream));
    self->open[n] = &c;
    // Takes the raw pointer out of open on every way out, including when the suspended frame is
    // destroyed. Being declared after c, it is destroyed first, so open never points to a dead
    // Conn.
    struct Unlist {
      Impl* self;
      std::size_t n;
      ~Unlist() { self->open.erase(n); }
    } unlist{self, n};

    auto shaking = c.stream.async_handshake(AnyStream::Role::server, use_tuple);
    auto [ec] = co_await std::move(shaking);
    if (ec) co_return;
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    // On a plain stream len stays 0, which selects HTTP/1 below.
    if (c.stream.is_tls()) SSL_get0_alpn_selected(c.stream.native_ssl(), &proto, &len);
    if (len == 2 && proto[0] == 'h' && proto[1] == '2') {
      auto serving = h2(self, c, n);
      co_await std::move(serving);
    } else {
      auto serving = http1(self, c, n);
      co_await std::move(serving);
    }
  }

  // Waits for `timer` (its expiry or a cancel) while watching for the client
  // closing its side: false, with the request marked client_left, when it did.
  static awaitable<bool> wait_watching(Impl* self, Conn& c, std::size_t index, asio::steady_timer& timer) {
    using namespace asio::experimental::awaitable_operators;
    auto& sock = c.stream.socket();
    // Whichever wait completes first cancels the other. Because errors come back as values, a
    // cancelled timer counts as completed too: a release or a close through wake gives index 0 and
    // returns true, so callers must check c.closed themselves.
    auto either = timer.async_wait(use_tuple) || sock.async_wait(tcp::socket::wait_read, use_tuple);
    auto first = co_await std::move(either);
    if (first.index() == 0) co_return true;
    char ch;
    beast::error_code pec;
    // Readable means either data or the end of the stream. Peeking tells them apart and leaves the
    // byte in place for the next real read.
    auto got = sock.receive(asio::buffer(&ch, 1), tcp::socket::message_peek, pec);
    if (pec || got == 0) {
      // A close by the peer also makes the peek fail, but must not be recorded as the client
      // leaving.
      if (!c.closed) self->script.mark_left(index);
      co_return false;
    }
    // Bytes, not the end (TLS records, a pipelined request): the timer alone.
    auto waiting = timer.async_wait(use_tuple);
    co_await std::move(waiting);
    co_return true;
  }

  // The answer given at release to held request `index`; nothing once the
  // peer closed the connection.
  static awaitable<std::optional<FakeResponse>> wait_release(Impl* self, Conn& c, std::size_t index) {
    // The release comes from another thread and a timer is not thread-safe, so the callback posts
    // the cancel to the loop. It owns a share of the timer, not a pointer to the connection, which
    // may be gone by then.
    self->script.hold(index, [self, wake = c.wake] { asio::post(self->ioc, [wake] { wake->cancel(); }); });
    bool watching = true;
    for (;;) {
      // Checked before each wait, because a cancel wakes only a wait already pending: an answer
      // given before the first wait is picked up here.
      if (auto answer = self->script.take_release(index)) co_return answer;
      if (c.closed) {
        self->script.forget(index);
        co_return std::nullopt;
      }
      if (watching) {
        auto waiting = wait_watching(self, c, index, *c.wake);
        // Once the client has left, its socket stays readable, and watching it again would spin.
        // From then on only wake is awaited, so the request stays held until it is released or the
        // peer closes.
        watching = co_await std::move(waiting);
      } else {
        auto waiting = c.wake->async_wait(use_tuple);
        co_await std::move(waiting);
      }
    }
  }

  static awaitable<void> http1(Impl* self, Conn& c, std::size_t conn) {
    // Kept across requests: bytes read past the end of one request are the start of the next. The
    // parser, in contrast, serves a single message and is made anew each time.
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(1024 * 1024);
      // Beast limits request bodies to 1 MB by default; this lets larger uploads through.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      auto reading_head = http::async_read_header(c.stream, buf, parser, use_tuple);
      auto [hec, hn] = co_await std::move(reading_head);
      if (hec) co_return;
      auto& head = parser.get();
      RecordedRequest rec;
      rec.method = std::string(head.method_string());
      rec.target = std::string(head.target());
      // For "/m?id=1&side=buy", q is 2, the path "/m" and the query "id=1&side=buy". Without a
      // "?", q is npos and substr takes the whole target as the path.
      auto q = rec.target.find('?');
      rec.path = rec.target.substr(0, q);
      if (q != std::string::npos) {
        rec.query = rec.target.substr(q + 1);
        rec.query_params = net::decode_query(rec.query);
      }
      for (const auto& f : head) rec.headers.add(std::string(f.name_string()), std::string(f.value()));
      rec.protocol = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
      rec.connection = conn;
      // Routes are asked before the body is read, since a stalled answer must leave it unread;
      // rec.body is still empty here. The fallback is asked further down, once the body is there
      // for a handler to see.
      std::optional<FakeResponse> routed = self->script.route_answer(rec);
      if (routed && routed->stall) {
        self->script.record(std::move(rec));
        // Only the peer's close ends a stall; a client that leaves is not noticed here.
        while (!c.closed) {
          auto waiting = c.wake->async_wait(use_tuple);
          co_await std::move(waiting);
        }
        co_return;
      }
      auto reading_body = http::async_read(c.stream, buf, parser, use_tuple);
      auto [bec, bn] = co_await std::move(reading_body);
      if (bec) co_return;
      rec.body = parser.get().body();
      const bool keep_alive = parser.get().keep_alive();
      const unsigned version = parser.get().version();
      FakeResponse fr = routed ? std::move(*routed) : self->script.fallback_answer(rec);
      // Recorded before any waiting or writing, so a test can see the request while its answer is
      // still pending. The index names it to the script from here on.
      const auto index = self->script.record(std::move(rec));

      if (fr.held) {
        auto releasing = wait_release(self, c, index);
        auto released = co_await std::move(releasing);
        if (!released) co_return;
        // The released answer takes the place of the scripted one and passes through the delay,
        // drop and shaping steps below like any other.
        fr = std::move(*released);
      }
      if (fr.delay > 0) {
        asio::steady_timer timer(c.stream.get_executor(), to_duration(fr.delay));
        auto waiting = wait_watching(self, c, index, timer);
        // The close does not cancel this local timer. If wait_watching has fallen back to the
        // timer alone, a close shows only in c.closed once the delay is over.
        if (!co_await std::move(waiting) || c.closed) co_return;
      }
      if (fr.drop) {
        c.stream.close();
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(fr.status), version};
      // insert keeps repeated names as separate fields, where set would leave only the last.
      for (const auto& [k, v] : fr.headers) res.insert(k, v);
      res.body() = fr.body;
      res.keep_alive(keep_alive);
      // Must follow the body, as it derives Content-Length from it. A cut answer announces this
      // full length too, which is how the client can tell that bytes are missing.
      res.prepare_payload();
      if (fr.trickle > 0 || fr.cut_body_at) {
        auto writing = write_shaped(self, c, index, res, fr);
        if (!co_await std::move(writing) || !keep_alive) co_return;
        continue;
      }
      auto writing = http::async_write(c.stream, res, use_tuple);
      auto [wec, wn] = co_await std::move(writing);
      if (wec || !keep_alive) co_return;
    }
  }

  // Writes `res` as `fr` shapes it: the head at once, then the body one byte
  // at a time, fr.trickle seconds apart, and cut after fr.cut_body_at bytes
  // of the body (the connection is then closed). False when the connection
  // is done with: cut, left by the client (the request is then marked
  // client_left) or closed by the peer.
  static awaitable<bool> write_shaped(Impl* self, Conn& c, std::size_t index,
                                      const http::response<http::string_body>& res, const FakeResponse& fr) {
    std::ostringstream wire;
    wire << res;
    std::string bytes = wire.str();
    // The serialized message is the head followed directly by the body, so the difference in size
    // is where the body starts.
    const std::size_t head = bytes.size() - res.body().size();
    // A cut at or beyond the body's size is no cut: the whole answer goes out and the connection
    // may be kept.
    const bool cut = fr.cut_body_at && *fr.cut_body_at < res.body().size();
    if (cut) bytes.resize(head + *fr.cut_body_at);
    const std::size_t step = fr.trickle > 0 ? 1 : bytes.size();
    for (std::size_t i = 0; i < bytes.size();) {
      // The first body byte follows the head without a pause, and each later one waits. An 11-byte
      // body trickled at 0.005 s has 10 pauses, about 50 ms in all.
      if (i > head) {
        asio::steady_timer timer(c.stream.get_executor(), to_duration(fr.trickle));
        auto waiting = wait_watching(self, c, index, timer);
        if (!co_await std::move(waiting) || c.closed) co_return false;
      }
      // The first write is the whole head when trickling (step is 1, so max picks head), or the
      // whole message when not. Later writes send one byte each.
      const std::size_t n = i == 0 ? std::max(head, std::min(step, bytes.size())) : std::min(step, bytes.size() - i);
      auto writing = asio::async_write(c.stream, asio::buffer(bytes.data() + i, n), use_tuple);
      auto [ec, written] = co_await std::move(writing);
      if (ec) {
        if (!c.closed) self->script.mark_left(index);
        co_return false;
      }
      i += n;
    }
    if (cut) c.stream.close();
    co_return !cut;
  }

  static awaitable<bool> write_frame(Conn& c, unsigned char type, unsigned char flags, std::uint32_t id,
                                     std::string_view payload) {
    // A frame header is 9 bytes: a 24-bit length, type, flags and a 31-bit stream number whose top
    // bit stays clear. A 300-byte payload gives the length bytes 00 01 2c. The string lives in the
    // coroutine frame, so its buffer stays valid during the write.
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
    auto writing = asio::async_write(c.stream, asio::buffer(f), use_tuple);
    auto [ec, n] = co_await std::move(writing);
    co_return !ec;
  }

  // Settings and pings are acknowledged, and every request (a stream whose
  // headers or data end it) gets the h2 response.
  static awaitable<void> h2(Impl* self, Conn& c, std::size_t conn) {
    static constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    std::string preface(PREFACE.size(), '\0');
    auto reading = asio::async_read(c.stream, asio::buffer(preface), use_tuple);
    auto [pec, pn] = co_await std::move(reading);
    if (pec || preface != PREFACE) co_return;
    // The server's side of the preface: a SETTINGS frame, empty because no default is changed.
    if (!co_await write_frame(c, 0x4, 0, 0, "")) co_return;
    for (;;) {
      unsigned char hdr[9];
      auto reading_head = asio::async_read(c.stream, asio::buffer(hdr), use_tuple);
      auto [hec, hn] = co_await std::move(reading_head);
      if (hec) co_return;
      std::size_t len = (std::size_t(hdr[0]) << 16) | (std::size_t(hdr[1]) << 8) | hdr[2];
      unsigned char type = hdr[3], flags = hdr[4];
      std::uint32_t id =
          (std::uint32_t(hdr[5] & 0x7f) << 24) | (std::uint32_t(hdr[6]) << 16) | (std::uint32_t(hdr[7]) << 8) | hdr[8];
      // The payload is read whatever the type, so that the next read starts at a frame header even
      // after a frame that is otherwise ignored.
      std::string payload(len, '\0');
      if (len) {
        auto reading_payload = asio::async_read(c.stream, asio::buffer(payload), use_tuple);
        auto [rec, rn] = co_await std::move(reading_payload);
        if (rec) co_return;
      }
      bool ok = true;
      // Flag 0x1 means "acknowledgement" on SETTINGS (0x4) and PING (0x6), which must not be
      // acknowledged again, but "end of stream" on HEADERS (0x1) and DATA (0x0). A ping's payload
      // is echoed. GOAWAY (0x7) ends the connection.
      if (type == 0x4 && !(flags & 0x1)) {
        ok = co_await write_frame(c, 0x4, 0x1, 0, "");
      } else if (type == 0x6 && !(flags & 0x1)) {
        ok = co_await write_frame(c, 0x6, 0x1, 0, payload);
      } else if ((type == 0x1 || type == 0x0) && (flags & 0x1)) {
        // Awaited inside the frame loop, so a delayed answer also holds back the other streams and
        // pings of this connection.
        ok = co_await h2_answer(self, c, conn, id);
      } else if (type == 0x7) {
        co_return;
      }
      if (!ok) co_return;
    }
  }

  static awaitable<bool> h2_answer(Impl* self, Conn& c, std::size_t conn, std::uint32_t id) {
    // Only the status, headers, body and delay of this answer are used here; hold, stall, drop,
    // trickle and cut have no effect on HTTP/2.
    FakeResponse fr = self->script.h2_answer();
    RecordedRequest rec;
    rec.protocol = "HTTP/2";
    rec.connection = conn;
    self->script.record(std::move(rec));
    if (fr.delay > 0) {
      asio::steady_timer t(c.stream.get_executor(), to_duration(fr.delay));
      auto waiting = t.async_wait(use_tuple);
      co_await std::move(waiting);
    }
    // HPACK, no indexing and no Huffman coding: ":status" by its static
    // index 8, other fields as literal names (lower case, short).
    std::string block;
    std::string status = std::to_string(fr.status);
    // Status 200 becomes the bytes 08 03 "200": the indexed name, the value's length, its text.
    block += '\x08';
    block += static_cast<char>(status.size());
    block += status;
    for (const auto& [k, v] : fr.headers) {
      std::string name = k;
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      block += '\x00';
      // The top bit would announce Huffman coding, so the mask keeps it clear. Seven set bits
      // would start a longer length encoding, so names and values must stay under 127 bytes.
      block += static_cast<char>(name.size() & 0x7f);
      block += name;
      block += static_cast<char>(v.size() & 0x7f);
      block += v;
    }
    // 0x5 is END_HEADERS with END_STREAM: without a body, the headers end the stream. Otherwise
    // 0x4 leaves it open for DATA.
    if (fr.body.empty()) co_return co_await write_frame(c, 0x1, 0x5, id, block);
    if (!co_await write_frame(c, 0x1, 0x4, id, block)) co_return false;
    std::string_view body = fr.body;
    while (!body.empty()) {
      // 16384 bytes is HTTP/2's default largest frame. A body of 40000 goes out as 16384, 16384
      // and 7232; the prefix is removed before the write, so an empty rest marks the last frame as
      // the stream's end.
      auto chunk = body.substr(0, 16384);
      body.remove_prefix(chunk.size());
      if (!co_await write_frame(c, 0x0, body.empty() ? 0x1 : 0x0, id, chunk)) co_return false;
    }
    co_return true;
  }

  // Coroutine frames still in the io_context point to this object and to
  // the script: both outlive `ioc`.
  HttpScript& script;
  FakeHttpServer::Options opts;
  std::shared_ptr<ssl::context> ctx;
  // Declared before ioc so that it is destroyed after it: frames destroyed with ioc still erase
  // their entries here.
  std::map<std::size_t, Conn*> open;  // by connection number
  asio::io_context ioc;
  // Keeps run() from returning while nothing is pending, as after refuse_connections(); work
  // posted later would otherwise never run.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::thread thread;
};

HttpWire::HttpWire(HttpScript& script, FakeHttpServer::Options options)
    : impl_(std::make_unique<Impl>(script, options)) {}

HttpWire::~HttpWire() = default;

std::uint16_t HttpWire::port() const { return impl_->port; }

void HttpWire::refuse_connections() {
  run_on(impl_->ioc, [i = impl_.get()] {
    beast::error_code ec;
    i->acceptor.close(ec);
    // Closing only queues the waiting coroutines to resume, so none erases its entry from open
    // during this loop.
    for (auto& [n, c] : i->open) c->close();
    // Before returning, not when each connection's coroutine next runs.
    i->script.forget_all();
  });
}

void HttpWire::accept_connections() {
  run_on(impl_->ioc, [i = impl_.get()] {
    // A second listener is never opened over a live one. If binding fails, run_on rethrows the
    // error to the caller.
    if (!i->acceptor.is_open()) i->listen(i->port);
  });
}

}  // namespace detail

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
      // Keeping the socket keeps the connection open; dropping it would close it, and the client
      // would see an end instead of silence. The lock is released before the next accept is
      // awaited.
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
  // Spawned before the thread starts, so run() finds the pending accept and has a reason not to
  // return at once.
  asio::co_spawn(impl_->ioc, Impl::accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([i = impl_.get()] { i->ioc.run(); });
}

SilentServer::~SilentServer() {
  // The thread must be joined before Impl goes, as destroying a joinable std::thread ends the
  // program.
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
  // Binding to port 0 makes the system pick a port that is free; closing the listener then leaves
  // nobody to accept there.
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = a.local_endpoint().port();
  a.close();
  return port;
}

}  // namespace quillmoor::platform::testing
